/*
 * Keeps channels in a map guarded by a reader-writer lock: look-ups and listings share it,
 * registration takes it alone. Create hands out the registered channel itself, so every caller
 * asking for a type shares one object.
 */
#include "internal/notifier/factory.h"

#include <fmt/format.h>

#include <mutex>

namespace orvane::notifier {

Result<domain::NotifierPtr> Factory::Create(std::string_view type) {
  {
    std::shared_lock lock(mu);
    if (auto it = notifiers.find(type); it != notifiers.end()) return it->second;
  }
  return Error::New(fmt::format("unsupported notification type: {}", type));
}

Error Factory::RegisterNotifier(std::string_view type, domain::NotifierPtr notifier) {
  // A null channel would only fail later, in a worker; refuse it where the mistake is made.
  if (!notifier) return Error::New("notifier is nil");
  // One exclusive lock covers both the check and the insertion; otherwise two registrations of the
  // same type could both find it free.
  std::unique_lock lock(mu);
  if (notifiers.find(type) != notifiers.end()) {
    return Error::New(fmt::format("notifier already registered for type: {}", type));
  }
  notifiers.emplace(std::string(type), std::move(notifier));
  return Error();
}

std::vector<domain::NotificationType> Factory::SupportedTypes() {
  std::shared_lock lock(mu);
  std::vector<domain::NotificationType> types;
  types.reserve(notifiers.size());
  for (const auto& entry : notifiers) types.push_back(entry.first);
  return types;
}

std::shared_ptr<Factory> NewFactory() { return std::make_shared<Factory>(); }

}  // namespace orvane::notifier
