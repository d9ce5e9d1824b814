/*
 * Writes the answer records as JSON through one set of Write overloads. Single records are handed
 * to the domain's writers, and the response types wrap them in an object under "result", "results"
 * or "notifications".
 */
#include "api/rest/encode.h"

#include "internal/domain/json_form.h"

namespace orvane::rest {

void Write(json::Writer& w, const Notification& n) { domain::WriteNotification(w, n); }

void Write(json::Writer& w, const NotificationResult& r) { domain::WriteNotificationResult(w, r); }

namespace {
// Shared by the send and retry answers, which keeps both in the shape {"result":{...}}.
void writeResultEnvelope(json::Writer& w, const NotificationResult& r) {
  w.BeginObject();
  w.Key("result");
  Write(w, r);
  w.EndObject();
}
}  // namespace

void Write(json::Writer& w, const SendNotificationResponse& r) { writeResultEnvelope(w, r.Result); }

void Write(json::Writer& w, const SendBatchNotificationsResponse& r) {
  w.BeginObject();
  w.Key("results");
  w.BeginArray();
  // Without results the loop adds nothing between the brackets, so the answer is {"results":[]}.
  for (const auto& result : r.Results) Write(w, result);
  w.EndArray();
  w.EndObject();
}

void Write(json::Writer& w, const RetryNotificationResponse& r) { writeResultEnvelope(w, r.Result); }

void Write(json::Writer& w, const ListNotificationsResponse& r) {
  w.BeginObject();
  w.Key("notifications");
  w.BeginArray();
  for (const auto& n : r.Notifications) Write(w, n);
  w.EndArray();
  w.Key("total");
  // The total is written as the record states it and is not counted here; whoever fills the record
  // must set it.
  w.Int(r.Total);
  w.EndObject();
}

void Write(json::Writer& w, const domain::NotificationStats& s) { domain::WriteNotificationStats(w, s); }

}  // namespace orvane::rest
