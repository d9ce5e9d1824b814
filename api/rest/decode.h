#pragma once
// Decoding of submission bodies: one JSON value is read and whatever follows it is ignored;
// keys match case-insensitively (an exact match preferred), unknown keys are ignored, later
// duplicates win and repeated "metadata" objects merge; null leaves a field empty.

#include <string_view>

#include "api/rest/records.h"
#include "internal/platform/errors/error.h"
#include "internal/platform/json/reader.h"

namespace orvane::rest {

// `out` should be freshly constructed. Fails on malformed JSON, an empty body, a body that is
// neither an object nor null, and a field of the wrong kind or out of range.
orvane::Error DecodeSendNotificationRequest(std::string_view body, SendNotificationRequest& out);
orvane::Error DecodeSendBatchNotificationsRequest(std::string_view body, SendBatchNotificationsRequest& out);

// The same from a parsed value, whose texts may be moved out.
orvane::Error ReadSendNotificationRequest(json::Node& node, SendNotificationRequest& out);
orvane::Error ReadSendBatchNotificationsRequest(json::Node& node, SendBatchNotificationsRequest& out);

}  // namespace orvane::rest
