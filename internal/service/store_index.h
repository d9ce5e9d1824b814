#pragma once
// The store's index from notification ID to position, split into shards. One table of millions
// of entries rehashes all of them at once when it grows, and the store's lock is held while it
// does: every submission would stall for tens of milliseconds. A shard holds a small share of
// the entries, so growing one takes a small share of that time. Not synchronised: the store's
// lock guards it.

#include <array>
#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>

namespace orvane::service {

class StoreIndex {
 public:
  // The position filed under `id`, or null.
  const std::size_t* Find(std::string_view id) const {
    const Shard& shard = shardOf(id);
    const auto found = shard.find(id);
    return found == shard.end() ? nullptr : &found->second;
  }

  // Files `position` under `id`, which must not be filed yet. The key views `id`'s text, which
  // must live as long as the entry.
  void Insert(std::string_view id, std::size_t position) { shardOf(id).emplace(id, position); }

  // Lets the entry filed under the same ID as `id` view `id`'s text from now on, which must live
  // as long as the entry (the ID of a record that replaces the one the key viewed so far).
  void Rekey(std::string_view id) {
    Shard& shard = shardOf(id);
    auto node = shard.extract(id);
    if (node.empty()) return;
    node.key() = id;
    shard.insert(std::move(node));
  }

 private:
  using Shard = std::unordered_map<std::string_view, std::size_t>;
  static constexpr std::size_t kShards = 256;

  // The high bits choose the shard; the tables themselves go by the low ones.
  static std::size_t shardIndex(std::string_view id) {
    return (std::hash<std::string_view>{}(id) >> 32) % kShards;
  }
  Shard& shardOf(std::string_view id) { return shards_[shardIndex(id)]; }
  const Shard& shardOf(std::string_view id) const { return shards_[shardIndex(id)]; }

  std::array<Shard, kShards> shards_;
};

}  // namespace orvane::service
