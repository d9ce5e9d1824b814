#pragma once
// The JSON form of the domain records: written with json::Writer in field order, read with
// case-insensitive keys, unknown keys ignored and null leaving a field empty.

#include <string>

#include "internal/domain/notification.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/json/reader.h"
#include "internal/platform/json/writer.h"

namespace orvane::domain {

// Writing. The record must not change while it is written (pass a snapshot or hold its lock).
void WriteNotification(json::Writer& w, const Notification& n);
void WriteNotificationResult(json::Writer& w, const NotificationResult& r);
void WriteNotificationStats(json::Writer& w, const NotificationStats& s);
void WriteNotificationFilter(json::Writer& w, const NotificationFilter& f);
// "notification" is null when the message has none.
void WriteQueueMessage(json::Writer& w, const QueueMessage& m);

// Reading from a parsed node (an object, or null which leaves `out` as it is).
orvane::Error ReadNotification(const json::Node& node, Notification& out);
orvane::Error ReadNotificationResult(const json::Node& node, NotificationResult& out);
orvane::Error ReadNotificationStats(const json::Node& node, NotificationStats& out);
orvane::Error ReadNotificationFilter(const json::Node& node, NotificationFilter& out);
orvane::Error ReadQueueMessage(const json::Node& node, QueueMessage& out);

}  // namespace orvane::domain
