#pragma once
// The value types that name channels, statuses and priorities.

#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::domain {

// A channel type. Any non-empty text may stand in a notification; types compare byte for byte.
using NotificationType = std::string;
inline constexpr std::string_view NotificationTypeStdout = "stdout";
inline constexpr std::string_view NotificationTypeEmail = "email";
inline constexpr std::string_view NotificationTypeSlack = "slack";
inline constexpr std::string_view NotificationTypeNtfy = "ntfy";

// Where a notification stands. A state file may carry any text; these six are the system's own.
using NotificationStatus = std::string;
inline constexpr std::string_view StatusPending = "pending";
inline constexpr std::string_view StatusQueued = "queued";
inline constexpr std::string_view StatusProcessing = "processing";
inline constexpr std::string_view StatusSent = "sent";
inline constexpr std::string_view StatusRetrying = "retrying";
inline constexpr std::string_view StatusFailed = "failed";

// The last error of a notification cancelled by an operator.
inline constexpr std::string_view CancelledByUser = "cancelled by user";

// Any 64-bit value is stored and passed on; these four are named.
using Priority = std::int64_t;
inline constexpr Priority PriorityLow = 0;
inline constexpr Priority PriorityNormal = 1;
inline constexpr Priority PriorityHigh = 2;
inline constexpr Priority PriorityCritical = 3;

}  // namespace orvane::domain
