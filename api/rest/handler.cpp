/*
 * Answers the REST operations by way of the notification service. A method takes its input from
 * the body, the "id" path variable or the query, calls the service with the request's context, and
 * writes the result through respondJSON or the failure through respondError. Submissions are
 * decoded and validated before the service sees them. A single submission may also leave its
 * answer to a function stored in the response, which completes it later.
 */
#include "api/rest/handler.h"

#include <optional>

#include "api/rest/decode.h"
#include "api/rest/records.h"
#include "api/rest/respond.h"

namespace orvane::rest {

namespace {

constexpr int kOK = 200;
constexpr int kAccepted = 202;
constexpr int kBadRequest = 400;
constexpr int kNotFound = 404;
constexpr int kInternalServerError = 500;

// Rough JSON sizes, so that an answer's buffer is allocated once in the common case.
constexpr std::size_t kResultSizeHint = 256;
constexpr std::size_t kNotificationSizeHint = 512;

// Returns a reference, so the fallback has to be a static; it is shared by all requests that carry
// no context.
const ContextPtr& contextOf(const http::Request& r) {
  static const ContextPtr background = Context::Background();
  return r.ctx ? r.ctx : background;
}

// Moves the result out of the outcome, so it is to be called once per outcome. An outcome without
// a result gives a default record, which is why callers test the error first.
NotificationResult resultOf(domain::Outcome& outcome) {
  return outcome.result ? NotificationResultFromDomain(std::move(*outcome.result)) : NotificationResult{};
}

// The answer to a single submission.
void respondSent(http::Response& w, domain::Outcome& outcome) {
  if (outcome.error) {
    respondError(w, kInternalServerError, "failed to send notification", outcome.error);
    return;
  }
  respondJSON(w, kAccepted, SendNotificationResponse{resultOf(outcome)}, kResultSizeHint);
}

}  // namespace

// The name is kept as a view and its text must outlive this object, while the value is owned.
// Setting a name again replaces its value.
void PathVars::Set(std::string_view name, std::string value) {
  for (auto& [n, v] : vars_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  vars_.emplace_back(name, std::move(value));
}

// The view points into the stored value and is valid until that name is set again or this object
// ends. An unknown name and an empty value look alike to the caller.
std::string_view PathVars::Get(std::string_view name) const {
  for (const auto& [n, v] : vars_) {
    if (n == name) return v;
  }
  return {};
}

std::shared_ptr<Handler> NewHandler(std::shared_ptr<domain::NotificationService> service) {
  return std::make_shared<Handler>(std::move(service));
}

void Handler::SendNotification(http::Response& w, http::Request& r, const PathVars&) const {
  SendNotificationRequest req;
  // Unreadable and incomplete bodies both answer 400; the message tells them apart.
  if (auto err = DecodeSendNotificationRequest(r.body, req)) {
    respondError(w, kBadRequest, "invalid request body", err);
    return;
  }
  if (auto err = req.Validate()) {
    respondError(w, kBadRequest, "validation failed", err);
    return;
  }
  // Handled where it arrives while the queue has room; only a put that would wait for room
  // moves to the server's pool, where Send finishes it.
  domain::NotificationPtr notification = req.ToNotification();
  // The notification is passed on without being given away, because an empty outcome means that
  // the same one, with its identifier and creation time, still has to go through Send.
  if (std::optional<domain::Outcome> outcome = service_->TrySend(notification)) {
    respondSent(w, *outcome);
    return;
  }
  // The function holds its own service pointer, notification and context and refers to neither the
  // request nor this handler, so it may run after both are gone. The response to fill is handed to
  // it when it runs.
  w.finish = [service = service_, notification = std::move(notification), ctx = contextOf(r)](http::Response& w) {
    domain::Outcome outcome = service->Send(ctx, notification);
    respondSent(w, outcome);
  };
}

void Handler::SendBatchNotifications(http::Response& w, http::Request& r, const PathVars&) const {
  SendBatchNotificationsRequest req;
  if (auto err = DecodeSendBatchNotificationsRequest(r.body, req)) {
    respondError(w, kBadRequest, "invalid request body", err);
    return;
  }
  // Every element is checked before any is built, so a bad element submits nothing.
  for (const auto& element : req.Notifications) {
    if (auto err = element.Validate()) {
      respondError(w, kBadRequest, "validation failed", err);
      return;
    }
  }
  std::vector<domain::NotificationPtr> batch;
  batch.reserve(req.Notifications.size());
  // ToNotification empties the element, so this loop must stay behind the validation. An empty
  // list passes both loops and reaches the service as an empty batch.
  for (auto& element : req.Notifications) batch.push_back(element.ToNotification());

  auto results = service_->SendBatch(contextOf(r), std::move(batch));
  if (!results) {
    respondError(w, kInternalServerError, "failed to send batch notifications", results.error());
    return;
  }
  // The wire records are the domain's, so the service's list is the answer's as it stands.
  SendBatchNotificationsResponse resp{std::move(*results)};
  // The size is read from the response because the service's list was moved into it. Three results
  // give a hint of 16 + 3 * 256 = 784.
  respondJSON(w, kAccepted, resp, 16 + kResultSizeHint * resp.Results.size());
}

void Handler::GetNotification(http::Response& w, http::Request& r, const PathVars& vars) const {
  auto n = service_->GetNotification(contextOf(r), vars.Get("id"));
  if (!n) {
    respondError(w, kNotFound, "notification not found", n.error());
    return;
  }
  respondJSON(w, kOK, NotificationFromDomain(std::move(*n)), kNotificationSizeHint);
}

void Handler::ListNotifications(http::Response& w, http::Request& r, const PathVars&) const {
  const auto filter = parseNotificationFilter(r);
  auto list = service_->ListNotifications(contextOf(r), filter);
  if (!list) {
    respondError(w, kInternalServerError, "failed to list notifications", list.error());
    return;
  }
  ListNotificationsResponse resp{std::move(*list), 0};
  // Counted after the move, from the list that the response now owns.
  resp.Total = static_cast<std::int64_t>(resp.Notifications.size());
  respondJSON(w, kOK, resp, 32 + kNotificationSizeHint * resp.Notifications.size());
}

void Handler::CancelNotification(http::Response& w, http::Request& r, const PathVars& vars) const {
  if (auto err = service_->CancelNotification(contextOf(r), vars.Get("id"))) {
    respondError(w, kInternalServerError, "failed to cancel notification", err);
    return;
  }
  respondJSON(w, kOK, CancelConfirmation{});
}

void Handler::RetryNotification(http::Response& w, http::Request& r, const PathVars& vars) const {
  auto outcome = service_->RetryNotification(contextOf(r), vars.Get("id"));
  // The error has to be tested before resultOf, which would turn a missing result into a default
  // record.
  if (outcome.error) {
    respondError(w, kInternalServerError, "failed to retry notification", outcome.error);
    return;
  }
  respondJSON(w, kOK, RetryNotificationResponse{resultOf(outcome)}, kResultSizeHint);
}

void Handler::GetStats(http::Response& w, http::Request& r, const PathVars&) const {
  auto stats = service_->GetStats(contextOf(r));
  if (!stats) {
    respondError(w, kInternalServerError, "failed to get stats", stats.error());
    return;
  }
  respondJSON(w, kOK, *stats);
}

void Handler::HealthCheck(http::Response& w, http::Request&, const PathVars&) const {
  // Makes no service call, so the answer does not depend on the service's state.
  respondJSON(w, kOK, HealthBody{orvane::Time::NowUTC()});
}

}  // namespace orvane::rest
