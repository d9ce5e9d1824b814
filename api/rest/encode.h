#pragma once
// The JSON form of the answer records: keys in record order, empty optional parts left out,
// and the answer lists always written as arrays.

#include "api/rest/records.h"
#include "internal/domain/notification.h"
#include "internal/platform/json/writer.h"

namespace orvane::rest {

void Write(json::Writer& w, const Notification& n);
void Write(json::Writer& w, const NotificationResult& r);
void Write(json::Writer& w, const SendNotificationResponse& r);
void Write(json::Writer& w, const SendBatchNotificationsResponse& r);
void Write(json::Writer& w, const RetryNotificationResponse& r);
void Write(json::Writer& w, const ListNotificationsResponse& r);
// Statistics go out in their domain form.
void Write(json::Writer& w, const domain::NotificationStats& s);

}  // namespace orvane::rest
