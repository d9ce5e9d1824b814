#pragma once
// The channel registry: maps a channel type to the one channel registered under it. Filled at
// start-up, then only read, by every delivery worker at once.

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/domain/contracts.h"

namespace orvane::notifier {

class Factory final : public domain::NotifierFactory {
 public:
  // The channel registered under exactly `type` (case-sensitive); a look-up, it builds nothing.
  Result<domain::NotifierPtr> Create(std::string_view type) override;
  // Fails when `type` is taken, leaving the first channel registered.
  Error RegisterNotifier(std::string_view type, domain::NotifierPtr notifier) override;
  // The registered types, in no particular order.
  std::vector<domain::NotificationType> SupportedTypes() override;

 private:
  struct TypeHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view type) const noexcept { return std::hash<std::string_view>{}(type); }
  };

  std::unordered_map<domain::NotificationType, domain::NotifierPtr, TypeHash, std::equal_to<>> notifiers;
  std::shared_mutex mu;
};

std::shared_ptr<Factory> NewFactory();

}  // namespace orvane::notifier
