/*
 * Holds a channel's fixed type, checks what a send is given, and builds the outcomes a send can
 * answer with. A channel's Send runs ValidateContext and then Validate, as the ntfy channel does,
 * and turns an error from either into Refused. Once a delivery has been attempted it answers with
 * Delivered or DeliveryFailed, which both carry the notification's ID and the time the outcome was
 * built.
 */
#include "internal/notifier/base_notifier.h"

#include <fmt/format.h>

#include "internal/platform/time/time_point.h"

namespace orvane::notifier {

BaseNotifier::BaseNotifier(domain::NotificationType type) : notificationType(std::move(type)) {}

Error BaseNotifier::Close() { return Error(); }

domain::NotificationType BaseNotifier::Type() const { return notificationType; }

Error BaseNotifier::Validate(const domain::Notification& notification) const {
  if (notification.Recipients.empty()) return Error::New("notification has no recipients");
  if (notification.Type != notificationType) {
    return Error::New(
        fmt::format("notification type mismatch: expected {}, got {}", notificationType, notification.Type));
  }
  return Error();
}

Error ValidateContext(const ContextPtr& ctx) {
  if (!ctx) return Error::New("context is nil");
  if (ctx->Done()) return ctx->Err();
  return Error();
}

domain::Outcome Refused(Error err) { return domain::Outcome{std::nullopt, std::move(err)}; }

domain::Outcome Delivered(const domain::Notification& notification, std::string message,
                          boost::json::object providerResponse) {
  domain::NotificationResult result;
  result.NotificationID = notification.ID;
  result.Success = true;
  result.Message = std::move(message);
  result.SentAt = Time::Now();
  result.ProviderResponse = std::move(providerResponse);
  return domain::Outcome{std::move(result), Error()};
}

// `failure` ends up in the result and `reported` goes to the caller, so the two texts may differ:
// with failure "boom" and reported "failed to send: boom", result.Error is "boom" and the
// outcome's error has the longer text.
domain::Outcome DeliveryFailed(const domain::Notification& notification, const Error& failure, Error reported) {
  domain::NotificationResult result;
  result.NotificationID = notification.ID;
  result.Success = false;
  result.Error = failure.Message();
  result.SentAt = Time::Now();
  return domain::Outcome{std::move(result), std::move(reported)};
}

domain::Outcome DeliveryFailed(const domain::Notification& notification, const Error& failure) {
  return DeliveryFailed(notification, failure, failure);
}

}  // namespace orvane::notifier
