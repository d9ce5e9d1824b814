/*
 * Converts the domain records to and from JSON, with one Write and one Read function per record.
 * Writers emit members in a fixed order through json::Writer and leave out some empty ones.
 * Readers go through ForEachField, which matches each input member against a key table and passes
 * the table index to a switch that fills the matching field. They update the record they are
 * given, so absent members keep its earlier values, and an error can leave it partly filled. Queue
 * messages nest a notification and reuse its functions.
 */
#include "internal/domain/json_form.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <string_view>

namespace orvane::domain {
namespace {

using json::Node;

// An unset time produces no member at all, not a null.
void WriteOptionalTime(json::Writer& w, std::string_view key, const std::optional<orvane::Time>& t) {
  if (!t) return;
  w.Key(key);
  w.Time(*t);
}

// Writes the object even when there are no counts, giving {}. The map's ordering makes names come
// out sorted, so equal counts give the same text.
void WriteCounts(json::Writer& w, std::string_view key, const std::map<std::string, std::int64_t>& counts) {
  w.Key(key);
  w.BeginObject();
  for (const auto& [name, count] : counts) {
    w.Key(name);
    w.Int(count);
  }
  w.EndObject();
}

void WriteNonEmptyList(json::Writer& w, std::string_view key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  w.Key(key);
  w.StringList(items);
}

// Anything but an object or null cannot become a record.
Error NotAnObject(const Node& node, std::string_view record) {
  return Error::New(fmt::format("cannot decode {} into {}", node.KindName(), record));
}

// Calls read(index, value) for each member whose key names a field, in input order, so that
// later duplicates win.
template <std::size_t N, typename Read>
Error ForEachField(const Node& node, std::string_view record, const std::array<std::string_view, N>& keys,
                   Read&& read) {
  // A null node succeeds and leaves the record untouched, so callers cannot tell it from an object
  // without known members.
  if (node.IsNull()) return {};
  if (node.kind() != Node::Kind::Object) return NotAnObject(node, record);
  for (const auto& [key, value] : node.Members()) {
    const int index = json::MatchField(key, keys);
    // Unknown members are skipped, so input with extra fields is still accepted.
    if (index < 0) continue;
    // The first failure ends the loop; fields read before it keep their new values.
    if (Error err = read(index, value)) return err;
  }
  return {};
}

// Merges into the map: names already in it stay unless the input repeats them, and a later
// duplicate in the input overwrites an earlier one. Errors carry the field's name, such as
// "by_type", not the name of the failing entry.
Error ReadCounts(const Node& node, std::string_view field, std::map<std::string, std::int64_t>& out) {
  if (node.IsNull()) return {};
  if (node.kind() != Node::Kind::Object) {
    return Error::New(fmt::format("cannot decode {} into field \"{}\" of type object", node.KindName(), field));
  }
  for (const auto& [name, value] : node.Members()) {
    std::int64_t count = 0;
    if (Error err = json::ReadInt(value, field, count)) return err;
    out[name] = count;
  }
  return {};
}

// Null leaves the previous number in place, while any other kind that is not a number is an error.
Error ReadDouble(const Node& node, std::string_view field, double& out) {
  if (node.IsNull()) return {};
  if (!node.IsNumber()) {
    return Error::New(fmt::format("cannot decode {} into field \"{}\" of type number", node.KindName(), field));
  }
  out = node.AsDouble();
  return {};
}

// Positions here are the case numbers in ReadNotification: "created_at" is at index 8, and case 8
// fills CreatedAt. Reordering or inserting a key means renumbering that switch. The last key,
// index 13, is handled by default, so a key appended without its own case would be read into
// LastError.
constexpr std::array<std::string_view, 14> kNotificationKeys = {
    "id", "type", "priority", "status", "subject", "body", "recipients", "metadata",
    "created_at", "scheduled_for", "sent_at", "retry_count", "max_retries", "last_error"};
// Same pairing with the switch in ReadNotificationResult; index 5 is its default.
constexpr std::array<std::string_view, 6> kResultKeys = {
    "notification_id", "success", "message", "error", "sent_at", "provider_response"};
// Indexes 0 to 3 are integers, 4 and 5 are count maps, and 6 is the floating-point average taken
// by default in ReadNotificationStats.
constexpr std::array<std::string_view, 7> kStatsKeys = {
    "total_sent", "total_failed", "total_pending", "total_queued", "by_type", "by_status", "average_latency_ms"};
// Indexes 0 to 3 are string lists, 4 and 5 times, 6 and 7 integers; ReadNotificationFilter relies
// on this order.
constexpr std::array<std::string_view, 8> kFilterKeys = {
    "ids", "types", "statuses", "recipients", "created_after", "created_before", "limit", "offset"};
// Index 1 is the nested record, which ReadQueueMessage handles itself instead of passing it to a
// json reader.
constexpr std::array<std::string_view, 4> kQueueMessageKeys = {"id", "notification", "attempt", "enqueued_at"};

}  // namespace

// The record's cancelled flag is not written; ReadQueueMessage derives it again from the status
// and last error, so those two members must survive the round trip.
void WriteNotification(json::Writer& w, const Notification& n) {
  w.BeginObject();
  w.Key("id");
  w.String(n.ID);
  w.Key("type");
  w.String(n.Type);
  w.Key("priority");
  w.Int(n.Priority);
  w.Key("status");
  w.String(n.Status);
  w.Key("subject");
  w.String(n.Subject);
  w.Key("body");
  w.String(n.Body);
  // An empty list and a missing one look the same in the record; both are written as [].
  w.Key("recipients");
  w.StringList(n.Recipients);
  // Empty metadata is left out, and reading such text into a fresh record leaves its metadata
  // empty again.
  if (!n.Metadata.empty()) {
    w.Key("metadata");
    w.Object(n.Metadata);
  }
  w.Key("created_at");
  w.Time(n.CreatedAt);
  WriteOptionalTime(w, "scheduled_for", n.ScheduledFor);
  WriteOptionalTime(w, "sent_at", n.SentAt);
  w.Key("retry_count");
  w.Int(n.RetryCount);
  w.Key("max_retries");
  w.Int(n.MaxRetries);
  if (!n.LastError.empty()) {
    w.Key("last_error");
    w.String(n.LastError);
  }
  w.EndObject();
}

// "success" and "sent_at" are written whatever their values, while an empty message, error or
// provider response is dropped. A reader therefore cannot tell an empty text from a missing one.
void WriteNotificationResult(json::Writer& w, const NotificationResult& r) {
  w.BeginObject();
  w.Key("notification_id");
  w.String(r.NotificationID);
  w.Key("success");
  w.Bool(r.Success);
  if (!r.Message.empty()) {
    w.Key("message");
    w.String(r.Message);
  }
  if (!r.Error.empty()) {
    w.Key("error");
    w.String(r.Error);
  }
  w.Key("sent_at");
  w.Time(r.SentAt);
  if (!r.ProviderResponse.empty()) {
    w.Key("provider_response");
    w.Object(r.ProviderResponse);
  }
  w.EndObject();
}

// No member is optional here: zero totals appear as 0 and empty count maps as {}.
void WriteNotificationStats(json::Writer& w, const NotificationStats& s) {
  w.BeginObject();
  w.Key("total_sent");
  w.Int(s.TotalSent);
  w.Key("total_failed");
  w.Int(s.TotalFailed);
  w.Key("total_pending");
  w.Int(s.TotalPending);
  w.Key("total_queued");
  w.Int(s.TotalQueued);
  WriteCounts(w, "by_type", s.ByType);
  WriteCounts(w, "by_status", s.ByStatus);
  w.Key("average_latency_ms");
  w.Double(s.AverageLatency);
  w.EndObject();
}

// Every member is conditional, so a filter with nothing set is written as {}.
void WriteNotificationFilter(json::Writer& w, const NotificationFilter& f) {
  w.BeginObject();
  WriteNonEmptyList(w, "ids", f.IDs);
  WriteNonEmptyList(w, "types", f.Types);
  WriteNonEmptyList(w, "statuses", f.Statuses);
  WriteNonEmptyList(w, "recipients", f.Recipients);
  WriteOptionalTime(w, "created_after", f.CreatedAfter);
  WriteOptionalTime(w, "created_before", f.CreatedBefore);
  // Zero counts as not set, so an explicit limit of 0 and no limit give the same text.
  if (f.Limit != 0) {
    w.Key("limit");
    w.Int(f.Limit);
  }
  if (f.Offset != 0) {
    w.Key("offset");
    w.Int(f.Offset);
  }
  w.EndObject();
}

void WriteQueueMessage(json::Writer& w, const QueueMessage& m) {
  w.BeginObject();
  w.Key("id");
  w.String(m.ID);
  w.Key("notification");
  // The key is already written and needs a value, so a message without a record gets an explicit
  // null.
  if (m.Notification) {
    WriteNotification(w, *m.Notification);
  } else {
    w.Null();
  }
  w.Key("attempt");
  w.Int(m.Attempt);
  w.Key("enqueued_at");
  w.Int(m.EnqueuedAt);
  w.EndObject();
}

Error ReadNotification(const Node& node, Notification& out) {
  return ForEachField(node, "notification", kNotificationKeys, [&out](int index, const Node& value) -> Error {
    // The table's spelling of the name, not the input's, is handed to the readers as the field
    // name.
    const std::string_view key = kNotificationKeys[static_cast<std::size_t>(index)];
    switch (index) {
      case 0: return json::ReadString(value, key, out.ID);
      case 1: return json::ReadString(value, key, out.Type);
      case 2: return json::ReadInt(value, key, out.Priority);
      case 3: return json::ReadString(value, key, out.Status);
      case 4: return json::ReadString(value, key, out.Subject);
      case 5: return json::ReadString(value, key, out.Body);
      case 6: return json::ReadStringList(value, key, out.Recipients);
      case 7: return json::ReadObject(value, key, out.Metadata);
      case 8: return json::ReadTime(value, key, out.CreatedAt);
      case 9: return json::ReadTime(value, key, out.ScheduledFor);
      case 10: return json::ReadTime(value, key, out.SentAt);
      case 11: return json::ReadInt(value, key, out.RetryCount);
      case 12: return json::ReadInt(value, key, out.MaxRetries);
      default: return json::ReadString(value, key, out.LastError);
    }
  });
}

// Fills the fields in input order, so a failure in a late member leaves the earlier ones already
// changed.
Error ReadNotificationResult(const Node& node, NotificationResult& out) {
  return ForEachField(node, "notification result", kResultKeys, [&out](int index, const Node& value) -> Error {
    const std::string_view key = kResultKeys[static_cast<std::size_t>(index)];
    switch (index) {
      case 0: return json::ReadString(value, key, out.NotificationID);
      case 1: return json::ReadBool(value, key, out.Success);
      case 2: return json::ReadString(value, key, out.Message);
      case 3: return json::ReadString(value, key, out.Error);
      case 4: return json::ReadTime(value, key, out.SentAt);
      default: return json::ReadObject(value, key, out.ProviderResponse);
    }
  });
}

Error ReadNotificationStats(const Node& node, NotificationStats& out) {
  return ForEachField(node, "notification stats", kStatsKeys, [&out](int index, const Node& value) -> Error {
    const std::string_view key = kStatsKeys[static_cast<std::size_t>(index)];
    switch (index) {
      case 0: return json::ReadInt(value, key, out.TotalSent);
      case 1: return json::ReadInt(value, key, out.TotalFailed);
      case 2: return json::ReadInt(value, key, out.TotalPending);
      case 3: return json::ReadInt(value, key, out.TotalQueued);
      // Count maps are merged, so start from an empty record when the totals should reflect this
      // input alone.
      case 4: return ReadCounts(value, key, out.ByType);
      case 5: return ReadCounts(value, key, out.ByStatus);
      default: return ReadDouble(value, key, out.AverageLatency);
    }
  });
}

// The writer omits unset members, so read into a fresh filter; otherwise old criteria remain in
// force.
Error ReadNotificationFilter(const Node& node, NotificationFilter& out) {
  return ForEachField(node, "notification filter", kFilterKeys, [&out](int index, const Node& value) -> Error {
    const std::string_view key = kFilterKeys[static_cast<std::size_t>(index)];
    switch (index) {
      case 0: return json::ReadStringList(value, key, out.IDs);
      case 1: return json::ReadStringList(value, key, out.Types);
      case 2: return json::ReadStringList(value, key, out.Statuses);
      case 3: return json::ReadStringList(value, key, out.Recipients);
      case 4: return json::ReadTime(value, key, out.CreatedAfter);
      case 5: return json::ReadTime(value, key, out.CreatedBefore);
      case 6: return json::ReadInt(value, key, out.Limit);
      default: return json::ReadInt(value, key, out.Offset);
    }
  });
}

Error ReadQueueMessage(const Node& node, QueueMessage& out) {
  Error err = ForEachField(node, "queue message", kQueueMessageKeys, [&out](int index, const Node& value) -> Error {
    const std::string_view key = kQueueMessageKeys[static_cast<std::size_t>(index)];
    switch (index) {
      case 0: return json::ReadString(value, key, out.ID);
      case 1:
        // Null drops the record, even one that an earlier duplicate member has just filled.
        if (value.IsNull()) {
          out.Notification.reset();
          return {};
        }
        // A repeated "notification" member is read into the record the first one made.
        if (!out.Notification) out.Notification = std::make_shared<Notification>();
        // If the caller's message already holds a record, it is updated in place, and other
        // holders of the same shared pointer see the change.
        return ReadNotification(value, *out.Notification);
      case 2: return json::ReadInt(value, key, out.Attempt);
      default: return json::ReadInt(value, key, out.EnqueuedAt);
    }
  });
  if (err) return err;
  // Runs after all members are read, because status and last_error may come in either order or be
  // repeated. Both must match: a failed record with a different last error is not marked. The flag
  // is set here but not cleared.
  if (Notification* n = out.Notification.get(); n && n->Status == StatusFailed && n->LastError == CancelledByUser) {
    n->cancelled = true;
  }
  return {};
}

}  // namespace orvane::domain
