#pragma once
// JSON reading: one value is parsed and whatever follows it is ignored; every member of every
// object is kept in input order (duplicates included) so that record decoders can apply
// "later duplicates win" and merge repeated map-valued keys. Nesting depth is bounded.

#include <array>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/errors/error.h"
#include "internal/platform/time/time_point.h"

namespace orvane::json {

inline constexpr std::size_t kMaxDepth = 512;

class Node {
 public:
  enum class Kind { Null, Bool, Int, Uint, Double, String, Array, Object };
  using Member = std::pair<std::string, Node>;

  Node() = default;  // null
  static Node MakeBool(bool v);
  static Node MakeInt(std::int64_t v);
  static Node MakeUint(std::uint64_t v);  // only for values above INT64_MAX
  static Node MakeDouble(double v);       // numbers written with a fraction or exponent
  static Node MakeString(std::string v);
  static Node MakeArray(std::vector<Node> elements);
  static Node MakeObject(std::vector<Member> members);

  Kind kind() const noexcept { return kind_; }
  bool IsNull() const noexcept { return kind_ == Kind::Null; }
  bool IsNumber() const noexcept { return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Double; }
  bool AsBool() const noexcept { return bool_; }
  std::int64_t AsInt() const noexcept { return int_; }
  double AsDouble() const noexcept;  // any number kind
  const std::string& AsString() const noexcept { return string_; }
  std::string& MutableString() noexcept { return string_; }
  const std::vector<Node>& Elements() const noexcept { return elements_; }
  std::vector<Node>& MutableElements() noexcept { return elements_; }
  const std::vector<Member>& Members() const noexcept { return members_; }  // input order
  std::vector<Member>& MutableMembers() noexcept { return members_; }

  // The free-form form used for metadata: numbers become doubles, objects become
  // boost::json::object with later duplicates winning.
  boost::json::value ToValue() const;

  // A JSON kind name for messages: "null", "bool", "number", "string", "array", "object".
  std::string_view KindName() const noexcept;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::int64_t int_ = 0;
  double double_ = 0;
  std::uint64_t uint_ = 0;
  std::string string_;
  std::vector<Node> elements_;
  std::vector<Member> members_;
};

// Parses the first JSON value of `text`; trailing text is neither read nor checked.
// Fails on empty input, malformed JSON, nesting deeper than kMaxDepth, and numbers too large
// for a double.
Result<Node> Parse(std::string_view text);

// Record decoding. Matches a member key against field keys: an exact match is preferred,
// otherwise ASCII case-insensitive. Returns the index into `keys`, or -1.
int MatchField(std::string_view key, const std::string_view* keys, std::size_t count);
template <std::size_t N>
int MatchField(std::string_view key, const std::array<std::string_view, N>& keys) {
  return MatchField(key, keys.data(), N);
}

// Field readers. A null node leaves `out` untouched and succeeds. A node of the wrong kind fails
// with a message naming `field`, such as: cannot decode string into field "priority" of type integer.
Error ReadString(const Node& node, std::string_view field, std::string& out);
Error ReadInt(const Node& node, std::string_view field, std::int64_t& out);  // no fraction, in range
Error ReadBool(const Node& node, std::string_view field, bool& out);
Error ReadStringList(const Node& node, std::string_view field, std::vector<std::string>& out);
Error ReadTime(const Node& node, std::string_view field, std::optional<orvane::Time>& out);
Error ReadTime(const Node& node, std::string_view field, orvane::Time& out);
// Merges an object's entries into `out`, later entries winning; values as Node::ToValue.
Error ReadObject(const Node& node, std::string_view field, boost::json::object& out);

}  // namespace orvane::json
