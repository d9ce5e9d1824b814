/*
 * Registers the built-in defaults and fills a Config from the Loader, one dotted key path at a
 * time. setDefaults has to run before decodeConfig on the same Loader: a key with neither a
 * default nor a place in the file gets no value, not even from the environment. For each field the
 * Decoder asks the Loader for a node, converts it and writes the result into the record. After the
 * first error the remaining calls do nothing, and the error is returned instead of the Config.
 */
#include "internal/config/decode.h"

#include <array>
#include <map>
#include <optional>
#include <utility>

#include "internal/config/convert.h"

namespace orvane::config {

namespace {

struct DefaultValue {
  std::string_view keyPath;
  std::string_view text;
  bool plain;  // integers and booleans are read from their text; text defaults stay text
};

constexpr std::string_view kNtfyServer = "https://ntfy.sh";

// The size is written out, so it has to change with the rows: too many rows do not compile, and
// too few leave blank entries that setDefaults would register. The rows also decide which optional
// sections exist. queue.local, notifiers.smtp and notifiers.ntfy have defaults and are filled in
// even when the file omits them; queue.kafka and notifiers.slack have none.
constexpr std::array<DefaultValue, 26> kDefaults = {{
    {"server.grpc_port", "50051", true},
    {"server.rest_port", "8080", true},
    {"server.host", "0.0.0.0", false},
    {"server.mode", "both", false},
    {"queue.type", "local", false},
    {"queue.max_size", "10000", true},
    {"queue.worker_count", "10", true},
    {"queue.retry_attempts", "3", true},
    {"queue.retry_backoff", "exponential", false},
    {"queue.local.buffer_size", "1000", true},
    {"queue.local.persist_to_disk", "false", true},
    {"notifiers.stdout", "true", true},
    {"notifiers.smtp.port", "587", true},
    {"notifiers.smtp.use_tls", "true", true},
    {"notifiers.ntfy.server_url", kNtfyServer, false},
    {"logging.level", "info", false},
    {"logging.format", "json", false},
    {"logging.output_path", "stdout", false},
    {"metrics.enabled", "true", true},
    {"metrics.port", "9090", true},
    {"metrics.path", "/metrics", false},
    {"metrics.prometheus_enabled", "true", true},
    {"health_check.enabled", "true", true},
    {"health_check.port", "8081", true},
    {"health_check.path", "/health", false},
    {"health_check.interval", "30", true},
}};

// Walks the key tree field by field. The first failure is kept and ends the decoding; `seen_`
// tells whether any key of the current optional section had a value.
class Decoder {
 public:
  explicit Decoder(Loader& loader) : loader_(loader) {}

  const Error& error() const { return error_; }

  void Integer(std::string_view keyPath, std::int64_t& out) { field(keyPath, out, DecodeInteger); }
  void Boolean(std::string_view keyPath, bool& out) { field(keyPath, out, DecodeBool); }
  void Text(std::string_view keyPath, std::string& out) { field(keyPath, out, DecodeText); }
  void TextList(std::string_view keyPath, std::vector<std::string>& out) {
    field(keyPath, out, DecodeTextList);
  }

  // A mapping of names to text. Only the names written in the file exist; the environment can
  // override each of them under the name's own key path.
  void TextMap(std::string_view keyPath, std::map<std::string, std::string>& out) {
    if (error_) return;
    // The names are not known in advance, so they are taken from the children of the file's node
    // instead of asking Get for fixed keys.
    const YamlNode* node = loader_.FileNode(keyPath);
    if (node == nullptr) return;
    if (Error err = ExpectMapping(*node)) {
      error_ = Error::Wrap(keyPath, err);
      return;
    }
    for (const YamlNode& entry : node->children) {
      const std::string entryPath = std::string(keyPath) + "." + entry.key;
      // Owns the node built from the environment, so that `value` can point to it until DecodeText
      // is done.
      std::optional<YamlNode> overridden;
      const YamlNode* value = &entry;
      // Asked before the Null check, so a name left without a value in the file can still be
      // filled from the environment. With neither, the name is left out of the map instead of
      // being given an empty text.
      if (const auto text = loader_.EnvironmentValue(entryPath)) {
        // Not plain, so a value such as 0x10 keeps its characters and does not become 16.
        overridden = YamlNode::Scalar(std::string(*text), false);
        value = &*overridden;
      } else if (entry.kind == YamlNode::Kind::Null) {
        continue;
      }
      auto decoded = DecodeText(*value);
      if (!decoded.ok()) {
        error_ = Error::Wrap(entryPath, decoded.error());
        return;
      }
      seen_ = true;
      out.insert_or_assign(entry.key, std::move(decoded).value());
    }
  }

  // False, with the error kept, when the file gives the section something other than a mapping.
  bool Section(std::string_view keyPath) {
    // Keeps a later section from replacing the first error.
    if (error_) return false;
    const YamlNode* node = loader_.FileNode(keyPath);
    if (node == nullptr) return true;
    if (Error err = ExpectMapping(*node)) error_ = Error::Wrap(keyPath, err);
    return !error_;
  }

  // An optional section exists when any key inside it has a value: from the environment, from
  // the file (known key or not) or from a default.
  template <typename Record, typename Fill>
  std::shared_ptr<Record> Optional(std::string_view keyPath, Fill fill) {
    if (!Section(keyPath)) return nullptr;
    auto record = std::make_shared<Record>();
    // Cleared so that it reports on this section alone. Without the reset, the value already read
    // for queue.type would make queue.kafka look present. The old state is merged back below.
    const bool outer = std::exchange(seen_, false);
    fill(*record);
    const YamlNode* node = loader_.FileNode(keyPath);
    const bool present = seen_ || (node != nullptr && node->HasValue());
    seen_ = outer || present;
    // A record left half filled by an error is dropped.
    return present && !error_ ? record : nullptr;
  }

 private:
  // When no value is found, `out` keeps what the record was constructed with and `seen_` is left
  // alone. The error is wrapped with the key path here because the converters do not know it.
  template <typename T, typename Convert>
  void field(std::string_view keyPath, T& out, Convert convert) {
    if (error_) return;
    const YamlNode* node = loader_.Get(keyPath);
    if (node == nullptr) return;
    seen_ = true;
    auto value = convert(*node);
    if (!value.ok()) {
      error_ = Error::Wrap(keyPath, value.error());
      return;
    }
    out = std::move(value).value();
  }

  Loader& loader_;
  Error error_;
  bool seen_ = false;
};

}  // namespace

void setDefaults(Loader& loader) {
  for (const DefaultValue& entry : kDefaults) {
    // Defaults become scalar nodes like those of the file, so Get can return either and the
    // converters treat them alike.
    loader.SetDefault(std::string(entry.keyPath),
                      YamlNode::Scalar(std::string(entry.text), entry.plain));
  }
}

Result<Config> decodeConfig(Loader& loader) {
  Config config;
  Decoder d(loader);

  // A section of the wrong kind, such as "server: 5", is reported here. Without this check
  // FileNode would find none of its keys and the defaults would apply unnoticed.
  if (d.Section("server")) {
    ServerConfig& s = config.Server;
    d.Integer("server.grpc_port", s.GRPCPort);
    d.Integer("server.rest_port", s.RESTPort);
    d.Text("server.host", s.Host);
    d.Text("server.mode", s.Mode);
  }

  if (d.Section("queue")) {
    domain::QueueConfig& q = config.Queue;
    d.Text("queue.type", q.Type);
    d.Integer("queue.max_size", q.MaxSize);
    d.Integer("queue.worker_count", q.WorkerCount);
    d.Integer("queue.retry_attempts", q.RetryAttempts);
    d.Text("queue.retry_backoff", q.RetryBackoff);
    // The lambda receives the new record but no prefix, so each key path inside has to repeat the
    // section's path in full.
    q.Local = d.Optional<domain::LocalQueueConfig>("queue.local", [&](auto& l) {
      d.Integer("queue.local.buffer_size", l.BufferSize);
      d.Boolean("queue.local.persist_to_disk", l.PersistToDisk);
      d.Text("queue.local.persist_path", l.PersistPath);
    });
    // Stays null unless the file gives the section something to go on. A key written without a
    // value is enough for the environment to supply one, since Get then finds its node.
    q.Kafka = d.Optional<domain::KafkaQueueConfig>("queue.kafka", [&](auto& k) {
      d.TextList("queue.kafka.brokers", k.Brokers);
      d.Text("queue.kafka.topic", k.Topic);
      d.Text("queue.kafka.consumer_group", k.ConsumerGroup);
      d.Integer("queue.kafka.partition_count", k.PartitionCount);
      d.Integer("queue.kafka.replication_factor", k.ReplicationFactor);
      d.Boolean("queue.kafka.enable_idempotence", k.EnableIdempotence);
      d.Text("queue.kafka.compression_type", k.CompressionType);
    });
  }

  if (d.Section("notifiers")) {
    NotifiersConfig& n = config.Notifiers;
    // The defaults for port and use_tls make this record exist without any user setting, so a
    // non-null SMTP does not show that a host was given.
    n.SMTP = d.Optional<notifier::SMTPConfig>("notifiers.smtp", [&](auto& s) {
      d.Text("notifiers.smtp.host", s.Host);
      d.Integer("notifiers.smtp.port", s.Port);
      d.Text("notifiers.smtp.username", s.Username);
      d.Text("notifiers.smtp.password", s.Password);
      d.Text("notifiers.smtp.from", s.From);
      d.Boolean("notifiers.smtp.use_tls", s.UseTLS);
    });
    n.Slack = d.Optional<notifier::SlackConfig>("notifiers.slack", [&](auto& s) {
      d.Text("notifiers.slack.webhook_url", s.WebhookURL);
      d.Text("notifiers.slack.token", s.Token);
      d.Text("notifiers.slack.channel", s.Channel);
      d.Text("notifiers.slack.username", s.Username);
      d.Text("notifiers.slack.icon_emoji", s.IconEmoji);
      // Entries are read by name: "ops" in the file can be overridden by
      // ORVANE_NOTIFIERS_SLACK_WEBHOOKS_OPS.
      d.TextMap("notifiers.slack.webhooks", s.Webhooks);
    });
    n.Ntfy = d.Optional<notifier::NtfyConfig>("notifiers.ntfy", [&](auto& s) {
      d.Text("notifiers.ntfy.server_url", s.ServerURL);
      d.Text("notifiers.ntfy.token", s.Token);
      d.Text("notifiers.ntfy.username", s.Username);
      d.Text("notifiers.ntfy.password", s.Password);
      d.Text("notifiers.ntfy.default_topic", s.DefaultTopic);
      d.Boolean("notifiers.ntfy.insecure_skip_verify", s.InsecureSkipVerify);
    });
    d.Boolean("notifiers.stdout", n.Stdout);
  }

  // Logging, metrics and health check are direct members of Config, so they exist in any case; a
  // "logging:" with nothing under it leaves its defaults in force.
  if (d.Section("logging")) {
    d.Text("logging.level", config.Logging.Level);
    d.Text("logging.format", config.Logging.Format);
    d.Text("logging.output_path", config.Logging.OutputPath);
  }

  if (d.Section("metrics")) {
    MetricsConfig& m = config.Metrics;
    d.Boolean("metrics.enabled", m.Enabled);
    d.Integer("metrics.port", m.Port);
    d.Text("metrics.path", m.Path);
    d.Boolean("metrics.prometheus_enabled", m.PrometheusEnabled);
  }

  if (d.Section("health_check")) {
    HealthCheckConfig& h = config.HealthCheck;
    d.Boolean("health_check.enabled", h.Enabled);
    d.Integer("health_check.port", h.Port);
    d.Text("health_check.path", h.Path);
    d.Integer("health_check.interval", h.Interval);
  }

  // One check is enough, as the error is kept and later calls leave their fields untouched. The
  // partly filled config is not returned.
  if (d.error()) return d.error();
  return config;
}

}  // namespace orvane::config
