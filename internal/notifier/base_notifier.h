#pragma once
// What every channel shares: its type, the base checks of a notification, the context check
// made at the start of every send, and the three forms in which a send answers.

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "internal/domain/contracts.h"

namespace orvane::notifier {

class BaseNotifier : public domain::Notifier {
 public:
  // Releases nothing.
  Error Close() override;
  domain::NotificationType Type() const override;
  // The base checks: recipients present, the notification's type exactly the channel's.
  Error Validate(const domain::Notification& notification) const override;

 protected:
  explicit BaseNotifier(domain::NotificationType type);

 private:
  const domain::NotificationType notificationType;
};

// "context is nil", the context's own error once it has ended, otherwise success.
Error ValidateContext(const ContextPtr& ctx);

// The three answers of a channel's Send:
// refused before any delivery: no result, the error;
domain::Outcome Refused(Error err);
// delivered: a successful result with `message` and the channel's details, no error;
domain::Outcome Delivered(const domain::Notification& notification, std::string message,
                          boost::json::object providerResponse = {});
// failed: a failed result whose Error is `failure`'s message, together with `reported`.
domain::Outcome DeliveryFailed(const domain::Notification& notification, const Error& failure, Error reported);
domain::Outcome DeliveryFailed(const domain::Notification& notification, const Error& failure);

}  // namespace orvane::notifier
