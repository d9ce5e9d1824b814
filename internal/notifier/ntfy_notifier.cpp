/*
 * Turns one notification into a JSON publish per recipient and posts them one after another over a
 * shared HTTP client. Send checks the context and the notification, then for each topic
 * buildRequest picks the fields and sendToTopic writes and posts them; the first error ends the
 * send. The constructor settles what stays the same between publishes: the flavor's features, the
 * headers, the credentials and the parsed server URL. Requests hold views rather than copies, so
 * the notification must stay alive and unchanged until the send returns.
 */
#include "internal/notifier/ntfy_notifier.h"

#include <fmt/format.h>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "internal/platform/json/writer.h"

namespace orvane::notifier {
namespace {

// What each form of the channel reads. The tavrel form predates the verification switch and
// the metadata keys "tags", "icon", "delay", "email" and "actions".
struct ntfyFeatures {
  bool insecureSkipVerify;  // honour the settings' switch
  bool extendedMetadata;
};

constexpr ntfyFeatures featuresOf(NtfyFlavor flavor) {
  switch (flavor) {
    case NtfyFlavor::Tavrel:
      return {.insecureSkipVerify = false, .extendedMetadata = false};
    case NtfyFlavor::Current:
      break;
  }
  // Current leaves the switch by break and lands here, and so would a value outside the enum, so
  // the function returns on every path.
  return {.insecureSkipVerify = true, .extendedMetadata = true};
}

std::string_view view(const boost::json::string& s) { return {s.data(), s.size()}; }

// The string held under `key`, or empty when it is missing or of another kind.
std::string_view stringAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? view(value->get_string()) : std::string_view();
}

const boost::json::array* arrayAt(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  return value != nullptr && value->is_array() ? &value->get_array() : nullptr;
}

// Leaves the member out altogether when the value is empty, so a missing subject gives no "title"
// rather than an empty one.
void writeIfNotEmpty(json::Writer& w, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  w.Key(key);
  w.String(value);
}

}  // namespace

// `settings` must not be null, as the initializers read through config; NewNtfyNotifier checks
// this first. Members are initialized in the order the class declares them, so config has to stay
// declared ahead of httpClient and target.
NtfyNotifier::NtfyNotifier(std::shared_ptr<const NtfyConfig> settings, NtfyOptions options)
    : BaseNotifier(std::string(domain::NotificationTypeNtfy)),
      config(std::move(settings)),
      extendedMetadata(featuresOf(options.flavor).extendedMetadata),
      httpClient(httpclient::ClientOptions{
          .timeout = options.timeout,
          .insecureSkipVerify = featuresOf(options.flavor).insecureSkipVerify && config->InsecureSkipVerify}),
      target(httpclient::ParseTarget(config->ServerURL)) {
  headers.Add("Content-Type", "application/json");
  // A token wins over a user name and password. Basic credentials need both parts; with only one
  // of them, publishes carry no authorization.
  if (!config->Token.empty()) {
    headers.Add("Authorization", "Bearer " + config->Token);
  } else if (!config->Username.empty() && !config->Password.empty()) {
    basicAuth = httpclient::BasicAuth{config->Username, config->Password};
  }
}

Error NtfyNotifier::Close() {
  httpClient.CloseIdleConnections();
  return {};
}

std::int64_t NtfyNotifier::mapPriority(domain::Priority priority) {
  switch (priority) {
    case domain::PriorityLow: return 2;
    case domain::PriorityNormal: return 3;
    case domain::PriorityHigh: return 4;
    case domain::PriorityCritical: return 5;
    // Priorities outside the four known values, such as 7 or -1, get the level of a normal one.
    default: return 3;
  }
}

NtfyNotifier::ntfyRequest NtfyNotifier::buildRequest(const domain::Notification& notification,
                                                     std::string_view topic) const {
  ntfyRequest request;
  request.Topic = topic;
  request.Message = notification.Body;
  request.Title = notification.Subject;
  request.Priority = mapPriority(notification.Priority);

  const boost::json::object& metadata = notification.Metadata;
  if (metadata.empty()) return request;
  request.Click = stringAt(metadata, "click");
  request.Attach = stringAt(metadata, "attach");
  if (!extendedMetadata) return request;

  if (const boost::json::array* tags = arrayAt(metadata, "tags")) {
    for (const boost::json::value& tag : *tags) {
      // Elements of another kind are dropped one by one: ["alert",5,"disk"] gives the tags alert
      // and disk.
      if (tag.is_string()) request.Tags.push_back(view(tag.get_string()));
    }
  }
  request.Icon = stringAt(metadata, "icon");
  request.Delay = stringAt(metadata, "delay");
  request.Email = stringAt(metadata, "email");
  if (const boost::json::array* actions = arrayAt(metadata, "actions")) {
    for (const boost::json::value& element : *actions) {
      if (!element.is_object()) continue;
      const boost::json::object& fields = element.get_object();
      // Only a JSON true sets Clear; the string "yes" counts as false.
      const boost::json::value* clear = fields.if_contains("clear");
      request.Actions.push_back({.Action = stringAt(fields, "action"),
                                 .Label = stringAt(fields, "label"),
                                 .URL = stringAt(fields, "url"),
                                 .Body = stringAt(fields, "body"),
                                 .Clear = clear != nullptr && clear->is_bool() && clear->get_bool()});
    }
  }
  return request;
}

Error NtfyNotifier::sendToTopic(const ContextPtr& ctx, const ntfyRequest& request) {
  std::string payload;
  payload.reserve(128 + request.Message.size() + request.Title.size() + request.Topic.size());
  json::Writer w(payload);
  w.BeginObject();
  w.Key("topic");
  w.String(request.Topic);
  w.Key("message");
  w.String(request.Message);
  writeIfNotEmpty(w, "title", request.Title);
  if (request.Priority != 0) {
    w.Key("priority");
    w.Int(request.Priority);
  }
  if (!request.Tags.empty()) {
    w.Key("tags");
    w.BeginArray();
    for (const std::string_view tag : request.Tags) w.String(tag);
    w.EndArray();
  }
  writeIfNotEmpty(w, "click", request.Click);
  writeIfNotEmpty(w, "attach", request.Attach);
  if (!request.Actions.empty()) {
    w.Key("actions");
    w.BeginArray();
    for (const ntfyAction& action : request.Actions) {
      w.BeginObject();
      // The action and label members are written even when empty, unlike url and body.
      w.Key("action");
      w.String(action.Action);
      w.Key("label");
      w.String(action.Label);
      writeIfNotEmpty(w, "url", action.URL);
      writeIfNotEmpty(w, "body", action.Body);
      if (action.Clear) {
        w.Key("clear");
        w.Bool(true);
      }
      w.EndObject();
    }
    w.EndArray();
  }
  writeIfNotEmpty(w, "icon", request.Icon);
  writeIfNotEmpty(w, "delay", request.Delay);
  writeIfNotEmpty(w, "email", request.Email);
  w.EndObject();
  // Checked once, after the whole payload is written and before anything is posted.
  if (w.error()) return Error::Wrap("failed to marshal ntfy request", w.error());

  // The constructor only stores the result of parsing the server URL, so a malformed one shows up
  // here, on each publish, and not at construction.
  if (!target.ok()) return Error::Wrap("failed to create request", target.error());
  const auto response = httpClient.Post(ctx, {.target = &*target,
                                              .body = payload,
                                              .headers = &headers,
                                              .basicAuth = basicAuth ? &*basicAuth : nullptr});
  if (!response.ok()) return Error::Wrap("failed to send ntfy notification", response.error());
  // Only 200 to 299 count as success; a 404 gives "ntfy server returned status: 404".
  if (response->status < 200 || response->status > 299) {
    return Error::New(fmt::format("ntfy server returned status: {}", response->status));
  }
  return {};
}

domain::Outcome NtfyNotifier::Send(const ContextPtr& ctx, const domain::Notification& notification) {
  if (Error err = ValidateContext(ctx)) return Refused(std::move(err));
  if (Error err = Validate(notification)) return Refused(std::move(err));
  for (const std::string& topic : notification.Recipients) {
    // Stops at the first failure: with topics a, b and c and an error on b, a has already been
    // published and c is not tried, yet the whole notification is reported as failed.
    if (Error err = sendToTopic(ctx, buildRequest(notification, topic))) return DeliveryFailed(notification, err);
  }
  boost::json::object details;
  details["server"] = config->ServerURL;
  details["topics"] = boost::json::array(notification.Recipients.begin(), notification.Recipients.end());
  return Delivered(notification, fmt::format("Notification sent to {} topics", notification.Recipients.size()),
                   std::move(details));
}

Result<std::shared_ptr<NtfyNotifier>> NewNtfyNotifier(std::shared_ptr<NtfyConfig> config, NtfyOptions options) {
  if (config == nullptr) return Error::New("ntfy config is required");
  // Must come before construction, where the URL is parsed once.
  if (config->ServerURL.empty()) config->ServerURL = kPublicNtfyServerURL;
  return std::make_shared<NtfyNotifier>(std::move(config), options);
}

}  // namespace orvane::notifier
