/*
 * Turns submission bodies into request records. The Decode functions parse the text and pass the
 * tree to the matching Read function, and both kinds of body end in readRequest, which walks an
 * object's members, matches each key against a table and stores the value. The first error ends
 * the walk and is returned, with the fields read before it left in the record. Reading uses up the
 * tree, since texts are moved out of its nodes.
 */
#include "api/rest/decode.h"

#include <array>
#include <fmt/format.h>
#include <utility>

namespace orvane::rest {

namespace {

using Kind = json::Node::Kind;

// An enumerator is the index of its key in kRequestKeys and of its message name in
// kBatchElementNames. A new field therefore goes to the same position in all three, and gets a
// case in readRequest.
enum RequestField { kType, kPriority, kSubject, kBody, kRecipients, kMetadata, kScheduledFor, kMaxRetries };
constexpr std::array<std::string_view, 8> kRequestKeys = {
    "type", "priority", "subject", "body", "recipients", "metadata", "scheduled_for", "max_retries"};
// The names that messages use for the fields of a batch element.
constexpr std::array<std::string_view, 8> kBatchElementNames = {
    "notifications.type",       "notifications.priority",      "notifications.subject",
    "notifications.body",       "notifications.recipients",    "notifications.metadata",
    "notifications.scheduled_for", "notifications.max_retries"};
constexpr std::array<std::string_view, 1> kBatchKeys = {"notifications"};

// The parsed tree is ours, so texts are moved out of it rather than copied; anything but a
// plain text (list) goes to the shared reader for its null handling and messages.
orvane::Error readString(json::Node& node, std::string_view field, std::string& out) {
  if (node.kind() == Kind::String) {
    out = std::move(node.MutableString());
    return {};
  }
  return json::ReadString(node, field, out);
}

orvane::Error readStringList(json::Node& node, std::string_view field, std::vector<std::string>& out) {
  if (node.kind() == Kind::Array) {
    auto& elements = node.MutableElements();
    bool allText = true;
    // The whole list is checked before the first text is moved, so a mixed list such as ["a",1]
    // reaches the shared reader with its texts still in place.
    for (const auto& e : elements) allText = allText && e.kind() == Kind::String;
    if (allText) {
      // An earlier duplicate key may have filled the list already: ["x","y"] followed by ["z"]
      // must end as ["z"].
      out.clear();
      out.reserve(elements.size());
      for (auto& e : elements) out.push_back(std::move(e.MutableString()));
      return {};
    }
  }
  return json::ReadStringList(node, field, out);
}

orvane::Error readRequest(json::Node& node, const std::array<std::string_view, 8>& names,
                          std::string_view what, SendNotificationRequest& out) {
  // Null succeeds and leaves the record as it was, so a null batch element becomes a default
  // request.
  if (node.IsNull()) return {};
  if (node.kind() != Kind::Object) {
    return orvane::Error::New(fmt::format("cannot decode {} into {} of type object", node.KindName(), what));
  }
  for (auto& [key, value] : node.MutableMembers()) {
    const int field = json::MatchField(key, kRequestKeys);
    if (field < 0) continue;
    // Matching goes by kRequestKeys for both callers; the names differ just in messages, as in
    // "priority" against "notifications.priority".
    const std::string_view name = names[static_cast<std::size_t>(field)];
    orvane::Error err;
    switch (field) {
      case kType: err = readString(value, name, out.Type); break;
      case kPriority: err = json::ReadInt(value, name, out.Priority); break;
      case kSubject: err = readString(value, name, out.Subject); break;
      case kBody: err = readString(value, name, out.Body); break;
      case kRecipients: err = readStringList(value, name, out.Recipients); break;
      case kMetadata: err = json::ReadObject(value, name, out.Metadata); break;
      case kScheduledFor: err = json::ReadTime(value, name, out.ScheduledFor); break;
      case kMaxRetries: err = json::ReadInt(value, name, out.MaxRetries); break;
      default: break;
    }
    if (err) return err;
  }
  return {};
}

orvane::Error readBatchList(json::Node& node, std::vector<SendNotificationRequest>& out) {
  // Null keeps a list read from an earlier duplicate key, whereas an empty array replaces it with
  // an empty list.
  if (node.IsNull()) return {};
  if (node.kind() != Kind::Array) {
    return orvane::Error::New(
        fmt::format("cannot decode {} into field \"notifications\" of type array", node.KindName()));
  }
  // A repeated "notifications" key replaces the earlier list.
  std::vector<SendNotificationRequest> list(node.Elements().size());
  auto& elements = node.MutableElements();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // The list was sized to the array beforehand, so each element has its slot and a null element
    // still counts as one.
    if (auto err = readRequest(elements[i], kBatchElementNames, "field \"notifications\" element", list[i])) {
      return err;
    }
  }
  // The caller's list changes only after all elements were read; an error on the way leaves the
  // earlier list there.
  out = std::move(list);
  return {};
}

}  // namespace

orvane::Error ReadSendNotificationRequest(json::Node& node, SendNotificationRequest& out) {
  return readRequest(node, kRequestKeys, "a notification request", out);
}

orvane::Error ReadSendBatchNotificationsRequest(json::Node& node, SendBatchNotificationsRequest& out) {
  if (node.IsNull()) return {};
  if (node.kind() != Kind::Object) {
    return orvane::Error::New(fmt::format("cannot decode {} into a batch request of type object", node.KindName()));
  }
  for (auto& [key, value] : node.MutableMembers()) {
    if (json::MatchField(key, kBatchKeys) < 0) continue;
    if (auto err = readBatchList(value, out.Notifications)) return err;
  }
  return {};
}

orvane::Error DecodeSendNotificationRequest(std::string_view body, SendNotificationRequest& out) {
  auto parsed = json::Parse(body);
  if (!parsed) return parsed.error();
  return ReadSendNotificationRequest(*parsed, out);
}

orvane::Error DecodeSendBatchNotificationsRequest(std::string_view body, SendBatchNotificationsRequest& out) {
  auto parsed = json::Parse(body);
  if (!parsed) return parsed.error();
  return ReadSendBatchNotificationsRequest(*parsed, out);
}

}  // namespace orvane::rest
