/*
 * Checks what Load and SearchDirectories make of files, variables and directories, and how
 * Validate judges a record. Loading is tested mainly through the table kCases: for each row one
 * test builds a fresh Sandbox, writes the row's files, sets its variables, calls Load and compares
 * either the whole error message or the decoded record. Further tests cover parse errors, the size
 * limit, the order of the search and the expansion of paths. Each call gets its environment and
 * working directory through LoadOptions, so the variables and current directory of the test
 * process do not affect the result.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

namespace orvane::config {
namespace {

namespace fs = std::filesystem;

// Sandbox::Write creates no parent directories, so a path has to lie in one that the Sandbox
// constructor makes, such as work/config or home/.orvane.
struct FileSpec {
  std::string_view path;  // relative to the sandbox; empty for no file
  std::string_view content;
};

// Only an empty name marks an unused element. A name with an empty value is still set, which the
// row about an empty variable relies on.
struct EnvSpec {
  std::string_view name;  // empty for no variable
  std::string_view value;
};

// Elements a row leaves out are value-initialized, so their path or name is empty and the test
// skips them. A row with an empty error must supply a check, because it is called without a null
// test; rows that expect an error pass nullptr.
struct Case {
  std::string_view name;
  std::array<FileSpec, 2> files;
  std::array<EnvSpec, 2> env;
  std::string_view error;  // the whole expected message; empty when Load succeeds
  void (*check)(const Config&);
};

// A sandbox with a working directory "work", a stand-in for /etc/orvane at "etc/orvane" and a
// home directory "home"; Load sees only the environment the test gives it.
class Sandbox {
 public:
  // mkdtemp replaces the X characters in place, so the pattern has to be a writable string and
  // holds the real directory name afterwards. A failure throws, which fails the test before
  // anything is written to a directory that does not exist.
  Sandbox() {
    std::string pattern = (fs::temp_directory_path() / "orvane-config-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    fs::create_directories(root / "work" / "config");
    fs::create_directories(root / "etc" / "orvane");
    fs::create_directories(root / "home" / ".orvane");
    environment["HOME"] = (root / "home").string();
  }
  // The destructor deletes the tree, so a copy going out of scope would remove the files under the
  // object still using them.
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  ~Sandbox() {
    // With the error_code overload a failed removal leaves files behind instead of throwing out of
    // a destructor.
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void Write(std::string_view relative, std::string_view content) const {
    std::ofstream out(root / relative, std::ios::binary);
    out << content;
  }

  // The environment is copied here, so a test has to set its variables before calling this. The
  // relative entries resolve against work and "$HOME/.orvane" against the HOME set by the
  // constructor; only /etc/orvane needs an absolute replacement inside the sandbox.
  LoadOptions Options() const {
    LoadOptions options;
    options.environment = environment;
    options.workingDirectory = (root / "work").string();
    options.searchDirectories = std::vector<std::string>{
        ".", "./config", (root / "etc" / "orvane").string(), "$HOME/.orvane"};
    return options;
  }

  fs::path root;
  Environment environment;
};

// A failed ASSERT_TRUE leaves only this function, which is enough to keep the lines after it from
// dereferencing a null section. Without a file, Kafka and Slack are absent, while SMTP is present
// despite its empty host, and so "email" is among the enabled notifiers.
void expectDefaults(const Config& c) {
  EXPECT_EQ(c.Server.GRPCPort, 50051);
  EXPECT_EQ(c.Server.RESTPort, 8080);
  EXPECT_EQ(c.Server.Host, "0.0.0.0");
  EXPECT_EQ(c.Server.Mode, "both");
  EXPECT_EQ(c.Queue.Type, "local");
  EXPECT_EQ(c.Queue.MaxSize, 10000);
  EXPECT_EQ(c.Queue.WorkerCount, 10);
  EXPECT_EQ(c.Queue.RetryAttempts, 3);
  EXPECT_EQ(c.Queue.RetryBackoff, "exponential");
  ASSERT_TRUE(c.Queue.Local);
  EXPECT_EQ(c.Queue.Local->BufferSize, 1000);
  EXPECT_FALSE(c.Queue.Local->PersistToDisk);
  EXPECT_EQ(c.Queue.Local->PersistPath, "");
  EXPECT_FALSE(c.Queue.Kafka);
  EXPECT_TRUE(c.Notifiers.Stdout);
  ASSERT_TRUE(c.Notifiers.SMTP);
  EXPECT_EQ(c.Notifiers.SMTP->Host, "");
  EXPECT_EQ(c.Notifiers.SMTP->Port, 587);
  EXPECT_TRUE(c.Notifiers.SMTP->UseTLS);
  EXPECT_FALSE(c.Notifiers.Slack);
  ASSERT_TRUE(c.Notifiers.Ntfy);
  EXPECT_EQ(c.Notifiers.Ntfy->ServerURL, "https://ntfy.sh");
  EXPECT_FALSE(c.Notifiers.Ntfy->InsecureSkipVerify);
  EXPECT_EQ(c.Logging.Level, "info");
  EXPECT_EQ(c.Logging.Format, "json");
  EXPECT_EQ(c.Logging.OutputPath, "stdout");
  EXPECT_TRUE(c.Metrics.Enabled);
  EXPECT_EQ(c.Metrics.Port, 9090);
  EXPECT_EQ(c.Metrics.Path, "/metrics");
  EXPECT_TRUE(c.Metrics.PrometheusEnabled);
  EXPECT_TRUE(c.HealthCheck.Enabled);
  EXPECT_EQ(c.HealthCheck.Port, 8081);
  EXPECT_EQ(c.HealthCheck.Path, "/health");
  EXPECT_EQ(c.HealthCheck.Interval, 30);
  EXPECT_EQ(c.GetEnabledNotifiers(), (std::vector<std::string>{"stdout", "email", "ntfy"}));
}

// The expected port is a template argument because Case holds a plain function pointer, and a
// lambda that captured the number would not convert to one.
template <std::int64_t Port>
void restPortIs(const Config& c) {
  EXPECT_EQ(c.Server.RESTPort, Port);
}

// Counts are given in decimal whatever the notation of the input: 0x10 is 16, 017 and 0o17 are 8 +
// 7 = 15, and 0b101 is 4 + 1 = 5.
template <std::int64_t Count>
void workerCountIs(const Config& c) {
  EXPECT_EQ(c.Queue.WorkerCount, Count);
}

// A key with nothing after the colon is a YAML null: the file names the token but gives it no
// value. On its own this leaves the Slack section absent; together with
// ORVANE_NOTIFIERS_SLACK_TOKEN it yields a section holding the variable's text.
constexpr std::string_view kSlackTokenOnly = "notifiers:\n  slack:\n    token:\n";

// Where two sources compete, a row gives them different values so that the result shows which one
// won: 7 in the file and 9 in the variable must give 9. A variable alone can change a defaulted
// key but does not bring the kafka or slack section into being; the file has to name it. Errors
// from decoding start with "failed to unmarshal config" and carry the dotted key, while broken
// rules start with "invalid configuration".
constexpr Case kCases[] = {
    {"no file and no variables give the defaults", {}, {}, "", expectDefaults},
    {"an empty file sets nothing", {{{"work/config.yaml", ""}}}, {}, "", expectDefaults},
    {"json is tried before yaml and read as YAML",
     {{{"work/config.json", "server:\n  rest_port: 1111\n"},
       {"work/config.yaml", "server:\n  rest_port: 2222\n"}}},
     {}, "", restPortIs<1111>},
    {"a file in ./config is found", {{{"work/config/config.yml", "server: {rest_port: 3333}"}}},
     {}, "", restPortIs<3333>},
    {"the working directory wins over /etc/orvane",
     {{{"work/config.yaml", "server: {rest_port: 4444}"},
       {"etc/orvane/config.yaml", "server: {rest_port: 5555}"}}},
     {}, "", restPortIs<4444>},
    {"a bare config file in $HOME/.orvane is found",
     {{{"home/.orvane/config", "server: {rest_port: 6666}"}}}, {}, "", restPortIs<6666>},
    {"the environment sets a defaulted key", {}, {{{"ORVANE_QUEUE_WORKER_COUNT", "4"}}}, "",
     workerCountIs<4>},
    {"hexadecimal text", {}, {{{"ORVANE_QUEUE_WORKER_COUNT", "0x10"}}}, "", workerCountIs<16>},
    {"octal text with 0o", {}, {{{"ORVANE_QUEUE_WORKER_COUNT", "0o17"}}}, "", workerCountIs<15>},
    {"octal text with a leading 0", {}, {{{"ORVANE_QUEUE_WORKER_COUNT", "017"}}}, "",
     workerCountIs<15>},
    {"binary text", {}, {{{"ORVANE_QUEUE_WORKER_COUNT", "0b101"}}}, "", workerCountIs<5>},
    {"integer text that is no integer", {}, {{{"ORVANE_QUEUE_WORKER_COUNT", "abc"}}},
     "failed to unmarshal config: queue.worker_count: not an integer", nullptr},
    {"the environment wins over the file", {{{"work/config.yaml", "queue: {worker_count: 7}"}}},
     {{{"ORVANE_QUEUE_WORKER_COUNT", "9"}}}, "", workerCountIs<9>},
    {"an empty variable is ignored", {}, {{{"ORVANE_QUEUE_WORKER_COUNT", ""}}}, "",
     workerCountIs<10>},
    {"a key written without a value takes its default",
     {{{"work/config.yaml", "server:\n  rest_port:\nqueue:\n"}}}, {}, "", restPortIs<8080>},
    {"a fraction is truncated", {{{"work/config.yaml", "queue: {worker_count: 4.9}"}}}, {}, "",
     workerCountIs<4>},
    {"rest port 0", {{{"work/config.yaml", "server: {rest_port: 0}"}}}, {},
     "invalid configuration: invalid REST port: 0", nullptr},
    {"rest port above 65535", {}, {{{"ORVANE_SERVER_REST_PORT", "65536"}}},
     "invalid configuration: invalid REST port: 65536", nullptr},
    {"grpc port is checked first",
     {{{"work/config.yaml", "server: {grpc_port: -1, rest_port: 0}"}}}, {},
     "invalid configuration: invalid gRPC port: -1", nullptr},
    {"the mode is case-sensitive", {{{"work/config.yaml", "server: {mode: REST}"}}}, {},
     "invalid configuration: invalid server mode: REST (must be both, grpc, or rest)", nullptr},
    {"an unknown queue type", {}, {{{"ORVANE_QUEUE_TYPE", "redis"}}},
     "invalid configuration: invalid queue type: redis (must be local or kafka)", nullptr},
    {"kafka without its section", {{{"work/config.yaml", "queue: {type: kafka}"}}}, {},
     "invalid configuration: Kafka queue type selected but no Kafka configuration provided",
     nullptr},
    {"kafka variables without a kafka section in the file", {},
     {{{"ORVANE_QUEUE_TYPE", "kafka"}, {"ORVANE_QUEUE_KAFKA_TOPIC", "t"}}},
     "invalid configuration: Kafka queue type selected but no Kafka configuration provided",
     nullptr},
    {"kafka with a section",
     {{{"work/config.yaml",
        "queue:\n  type: kafka\n  kafka:\n    brokers: a:9092,b:9092\n    topic:\n"}}},
     {{{"ORVANE_QUEUE_KAFKA_TOPIC", "events"}}}, "",
     [](const Config& c) {
       // The file writes brokers as one text, which comes out split at the comma. Its topic is
       // named without a value, so the variable can fill it with "events".
       ASSERT_TRUE(c.Queue.Kafka);
       EXPECT_EQ(c.Queue.Kafka->Brokers, (std::vector<std::string>{"a:9092", "b:9092"}));
       EXPECT_EQ(c.Queue.Kafka->Topic, "events");
     }},
    {"a kafka section with only an unknown key is present",
     {{{"work/config.yaml", "queue: {type: kafka, kafka: {extra: 1}}"}}}, {}, "",
     [](const Config& c) { EXPECT_TRUE(c.Queue.Kafka); }},
    {"a slack variable alone does not create the section", {},
     {{{"ORVANE_NOTIFIERS_SLACK_TOKEN", "xoxb"}}}, "",
     [](const Config& c) { EXPECT_FALSE(c.Notifiers.Slack); }},
    {"a slack key named without a value does not create the section",
     {{{"work/config.yaml", kSlackTokenOnly}}}, {}, "",
     [](const Config& c) { EXPECT_FALSE(c.Notifiers.Slack); }},
    {"a slack variable applies to a key the file names", {{{"work/config.yaml", kSlackTokenOnly}}},
     {{{"ORVANE_NOTIFIERS_SLACK_TOKEN", "xoxb"}}}, "",
     [](const Config& c) {
       ASSERT_TRUE(c.Notifiers.Slack);
       EXPECT_EQ(c.Notifiers.Slack->Token, "xoxb");
     }},
    {"console off still leaves smtp and ntfy",
     {{{"work/config.yaml", "notifiers:\n  stdout: false\n"}}}, {}, "",
     [](const Config& c) {
       // The defaults bring SMTP and ntfy sections, so switching the console off does not by
       // itself break the rule that some notifier must be configured.
       EXPECT_FALSE(c.Notifiers.Stdout);
       EXPECT_TRUE(c.HasAnyNotifier());
       EXPECT_EQ(c.GetEnabledNotifiers(), (std::vector<std::string>{"email", "ntfy"}));
     }},
    {"keys and webhook names are read in lower case",
     {{{"work/config.yaml",
        "SERVER:\n  REST_PORT: 7000\nNotifiers:\n  Slack:\n    Webhooks:\n"
        "      Alerts: https://hooks.example/a\n      ops: https://hooks.example/o\n"}}},
     {{{"ORVANE_NOTIFIERS_SLACK_WEBHOOKS_OPS", "https://hooks.example/env"}}}, "",
     [](const Config& c) {
       // Lowering applies to keys, so the webhook "Alerts" is stored as "alerts". The variable
       // ending in OPS reaches the entry "ops" and replaces its file value, while "alerts" keeps
       // the one from the file.
       EXPECT_EQ(c.Server.RESTPort, 7000);
       ASSERT_TRUE(c.Notifiers.Slack);
       EXPECT_EQ(c.Notifiers.Slack->Webhooks,
                 (std::map<std::string, std::string>{{"alerts", "https://hooks.example/a"},
                                                     {"ops", "https://hooks.example/env"}}));
       EXPECT_EQ(c.GetEnabledNotifiers(),
                 (std::vector<std::string>{"stdout", "email", "slack", "ntfy"}));
     }},
    {"lenient scalars",
     {{{"work/config.yaml",
        "server: {host: 127}\nlogging: {level: 0x10}\n"
        "queue: {local: {persist_to_disk: \"T\", buffer_size: true}}\n"
        "notifiers: {ntfy: {insecure_skip_verify: 2}}\nunknown: {deep: [1, 2]}\n"}}},
     {}, "",
     [](const Config& c) {
       // Scalars of another type are converted: the number 127 becomes text, 0x10 is read as a
       // number first and so becomes "16", the text "T" counts as true, true becomes 1, and the
       // nonzero 2 becomes true. The unknown section in the same file must not make loading fail.
       EXPECT_EQ(c.Server.Host, "127");
       EXPECT_EQ(c.Logging.Level, "16");
       EXPECT_TRUE(c.Queue.Local->PersistToDisk);
       EXPECT_EQ(c.Queue.Local->BufferSize, 1);
       EXPECT_TRUE(c.Notifiers.Ntfy->InsecureSkipVerify);
     }},
    {"a word that is no boolean", {}, {{{"ORVANE_NOTIFIERS_STDOUT", "yes"}}},
     "failed to unmarshal config: notifiers.stdout: not a boolean", nullptr},
    {"a mapping where an integer belongs",
     {{{"work/config.yaml", "server: {rest_port: {a: 1}}"}}}, {},
     "failed to unmarshal config: server.rest_port: expected an integer, got a mapping", nullptr},
    {"a scalar where a section belongs", {{{"work/config.yaml", "server: 5"}}}, {},
     "failed to unmarshal config: server: expected a mapping, got a scalar", nullptr},
    {"a bad password names the key, not the value",
     {{{"work/config.yaml", "notifiers: {smtp: {password: [hunter2]}}"}}}, {},
     "failed to unmarshal config: notifiers.smtp.password: expected a text, got a sequence",
     nullptr},
    {"a top level that is not a mapping", {{{"work/config.yaml", "- a\n- b\n"}}}, {},
     "failed to read config file: While parsing config: the top level of the file is not a "
     "mapping",
     nullptr},
};

TEST(Load, Cases) {
  for (const Case& c : kCases) {
    // The row's name is added to any failure reported below, including those inside its check
    // function, which would otherwise not tell the rows apart.
    SCOPED_TRACE(c.name);
    Sandbox box;
    for (const FileSpec& file : c.files) {
      if (!file.path.empty()) box.Write(file.path, file.content);
    }
    for (const EnvSpec& variable : c.env) {
      if (!variable.name.empty()) box.environment[std::string(variable.name)] = variable.value;
    }
    const auto config = Load("", box.Options());
    if (c.error.empty()) {
      // An ASSERT that fails here ends the whole test and the remaining rows do not run; one that
      // fails inside a check function only leaves that function, and the loop goes on.
      ASSERT_TRUE(config.ok()) << config.error().Message();
      c.check(*config);
    } else {
      ASSERT_FALSE(config.ok());
      // Comparing the whole message also proves what is left out of it: the row with a bad
      // password would fail if the value appeared in the text.
      EXPECT_EQ(config.error().Message(), c.error);
    }
  }
}

TEST(Load, ParseErrorIsWrapped) {
  Sandbox box;
  box.Write("work/config.yaml", "server: [unterminated\n");
  const auto config = Load("", box.Options());
  ASSERT_FALSE(config.ok());
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix. The rest of the message, with the position and the reason, comes from the YAML library
  // and is left open.
  EXPECT_EQ(config.error().Message().rfind(
                "failed to read config file: While parsing config: yaml-cpp: error at line", 0),
            0u)
      << config.error().Message();
}

TEST(Load, OversizedFileIsRefused) {
  Sandbox box;
  // The content is one long YAML comment, which would otherwise count as an empty file, so only
  // its size, one byte over the limit, can cause the refusal. The literal 1048576 in the expected
  // message also pins the value of kMaxConfigFileSize.
  box.Write("work/config.yaml", std::string(kMaxConfigFileSize + 1, '#'));
  const auto config = Load("", box.Options());
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().Message(),
            "failed to read config file: " + (box.root / "work" / "config.yaml").string() +
                " is larger than 1048576 bytes");
}

// Both files have the same name, so the order of directories alone decides between 9999 and 1234.
// The directory "custom" is created here because the Sandbox does not provide it.
TEST(Load, GivenDirectoryIsSearchedFirst) {
  Sandbox box;
  fs::create_directories(box.root / "custom");
  box.Write("custom/config.yaml", "server: {rest_port: 9999}");
  box.Write("work/config.yaml", "server: {rest_port: 1234}");
  const auto config = Load((box.root / "custom").string(), box.Options());
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->Server.RESTPort, 9999);
}

// The only real file lies in the second search directory, so reading 2468 shows that the search
// went on past the directory it met in the first.
TEST(Load, DirectoryNamedConfigIsNotAFile) {
  Sandbox box;
  // "./config" is a directory, so the bare name in "." must not be taken for the file.
  box.Write("work/config/config.yaml", "server: {rest_port: 2468}");
  const auto config = Load("", box.Options());
  ASSERT_TRUE(config.ok()) << config.error().Message();
  EXPECT_EQ(config->Server.RESTPort, 2468);
}

// searchDirectories stays unset, so this covers the built-in list, with "." and "./config"
// resolved against the given working directory.
TEST(SearchDirectories, DefaultListIsExpandedInOrder) {
  LoadOptions options;
  options.environment = Environment{{"HOME", "/home/op"}};
  options.workingDirectory = "/srv/app";
  EXPECT_EQ(SearchDirectories("", options),
            (std::vector<std::string>{"/srv/app", "/srv/app/config", "/etc/orvane",
                                      "/home/op/.orvane"}));
}

// The empty Environment has to be assigned: left unset, the option would bring in the HOME of the
// test process. An unset variable expands to nothing, so "$HOME/.orvane" becomes "/.orvane".
TEST(SearchDirectories, HomeUnsetGivesRootDotOrvane) {
  LoadOptions options;
  options.environment = Environment{};
  options.workingDirectory = "/srv/app";
  EXPECT_EQ(SearchDirectories("", options).back(), "/.orvane");
}

TEST(SearchDirectories, GivenDirectoryIsExpandedAndDuplicatesDropped) {
  LoadOptions options;
  options.environment = Environment{{"HOME", "/home/op"}, {"APP", "app"}, {"SUB", "x"}};
  options.workingDirectory = "/srv";
  // The argument expands to "./app/../app/x/..//", which under /srv reduces to /srv/app: dot
  // segments, the doubled slash and the trailing one all disappear.
  EXPECT_EQ(SearchDirectories("./$APP/../app/${SUB}/..//", options),
            (std::vector<std::string>{"/srv/app", "/srv", "/srv/config", "/etc/orvane",
                                      "/home/op/.orvane"}));
  EXPECT_EQ(SearchDirectories("/srv/", options).front(), "/srv");
  // "/srv/" reduces to the same path as ".", so the list keeps one of them and has four entries
  // instead of five.
  EXPECT_EQ(SearchDirectories("/srv/", options).size(), 4u);
  EXPECT_EQ(SearchDirectories("$HOME/conf", options).front(), "/home/op/conf");
  // The unset variable vanishes and leaves an absolute path, while a lone dollar sign at the end
  // stays as it is. In the next line the remainder "conf" is relative and is therefore placed
  // under /srv.
  EXPECT_EQ(SearchDirectories("$UNSET/etc/$", options).front(), "/etc/$");
  EXPECT_EQ(SearchDirectories("${UNSET}conf", options).front(), "/srv/conf");
}

// A record built by hand has no defaults: the console is off and every section is null, so it
// passes the port, mode and queue rules and stops at the last one. An empty SlackConfig is then
// enough to satisfy it.
TEST(Validate, RulesApplyToRecordsBuiltByHand) {
  Config config;
  config.Server = {50051, 8080, "0.0.0.0", "rest"};
  config.Queue.Type = "local";
  EXPECT_EQ(config.Validate().Message(), "at least one notifier must be configured");
  EXPECT_FALSE(config.HasAnyNotifier());
  EXPECT_TRUE(config.GetEnabledNotifiers().empty());
  config.Notifiers.Slack = std::make_shared<notifier::SlackConfig>();
  EXPECT_FALSE(config.Validate());
  EXPECT_EQ(config.GetEnabledNotifiers(), std::vector<std::string>{"slack"});
}

}  // namespace
}  // namespace orvane::config
