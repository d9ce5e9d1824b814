/*
 * Builds notifications for channel tests, with a fixed ID and status and with metadata written as
 * JSON text.
 */
#pragma once
// Helpers shared by the tests of the channels that post over HTTP.

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/domain/notification.h"

namespace orvane::notifier::testing {

inline domain::Notification MakeNotification(std::string_view type, domain::Priority priority,
                                             std::string_view subject, std::string_view body,
                                             std::vector<std::string> recipients,
                                             std::string_view metadataJSON = "{}") {
  domain::Notification n;
  n.ID = "id-1";
  n.Type = std::string(type);
  n.Priority = priority;
  n.Status = "processing";
  n.Subject = std::string(subject);
  n.Body = std::string(body);
  n.Recipients = std::move(recipients);
  // The metadata text must be a JSON object: parse throws on malformed text and as_object on any
  // other kind of value, which ends the test with an exception.
  n.Metadata = boost::json::parse(metadataJSON).as_object();
  return n;
}

}  // namespace orvane::notifier::testing
