/*
 * Checks level parsing, thresholds, line layout, timestamps, file handling and process exit of the
 * logger. Most tests use the LogFile fixture: they open a logger on a file in a fresh directory,
 * log, and compare what Contents reads back. Standard streams are captured instead, and the fatal
 * calls run in child processes.
 */
#include "internal/logging/logger.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace orvane::logging {
namespace {

namespace fs = std::filesystem;

// A dot does not match a line feed, so this fits a single line without its ending. The time must
// have whole seconds and end in Z.
const std::regex kLine(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[(DEBUG|INFO|WARN|ERROR|FATAL)\] .*)");

// Gives each test its own directory and removes it afterwards. The log file does not exist until a
// logger or the test creates it.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvane-log-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "orvane.log").string();
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Contents() const {
    std::ifstream in(path_, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and null
  // is returned; callers check for null before logging.
  std::unique_ptr<Logger> Open(std::string_view level) const {
    auto logger = Logger::NewFromConfig(level, path_);
    EXPECT_TRUE(logger.ok()) << logger.error().Message();
    return logger.ok() ? std::move(logger).value() : nullptr;
  }

  fs::path dir_;
  std::string path_;
};

TEST(ParseLevel, NamesAreExact) {
  struct Case {
    std::string_view name;
    LogLevel level;
  };
  // Names that differ in case or carry a space fall back to InfoLevel, as does "fatal", which is a
  // label but not a threshold.
  constexpr Case cases[] = {
      {"debug", DebugLevel}, {"info", InfoLevel},  {"warn", WarnLevel}, {"warning", WarnLevel},
      {"error", ErrorLevel}, {"WARN", InfoLevel},  {"Debug", InfoLevel}, {"", InfoLevel},
      {"fatal", InfoLevel},  {" error", InfoLevel},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseLevel(c.name), c.level);
  }
}


// Each level is logged once plainly and once formatted, because the two kinds of call test the
// threshold in separate code. At "warning" that leaves two WARN and two ERROR lines.
TEST_F(LogFile, ThresholdsDecideWhatIsWritten) {
  struct Case {
    std::string_view level;
    std::string_view labels;
  };
  constexpr Case cases[] = {
      {"debug", "DEBUG DEBUG INFO INFO WARN WARN ERROR ERROR "},
      {"info", "INFO INFO WARN WARN ERROR ERROR "},
      {"warning", "WARN WARN ERROR ERROR "},
      {"error", "ERROR ERROR "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    // The logger appends, so without this the lines of the previous case would be counted again.
    fs::remove(path_);
    {
      auto logger = Open(c.level);
      ASSERT_NE(logger, nullptr);
      logger->Debug("m");
      logger->Debugf("%s", "m");
      logger->Info("m");
      logger->Infof("%d", 1);
      logger->Warn("m");
      logger->Warnf("%v", "m");
      logger->Error("m");
      logger->Errorf("%s", "m");
    }
    std::string labels;
    std::istringstream lines(Contents());
    for (std::string line; std::getline(lines, line);) {
      ASSERT_TRUE(std::regex_match(line, kLine)) << line;
      // Takes the text between the brackets, so the labels add up to one string that shows both
      // which lines were written and in what order.
      labels += line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1) + " ";
    }
    EXPECT_EQ(labels, c.labels);
  }
}

TEST_F(LogFile, LineLayout) {
  {
    auto logger = Open("info");
    ASSERT_NE(logger, nullptr);
    logger->Infof("Started %d worker(s)", 4);
    logger->Warnf("Failed to load config, using defaults: %v",
                  Error::New("invalid configuration: invalid REST port: 0"));
    logger->Infof("Supported notification types: %v", std::vector<std::string>{"stdout", "email"});
    // The logger adds its own line feed regardless, so this message is followed by an empty line.
    logger->Info("ends with a line feed\n");
    // A line feed inside a message is kept, and the second part gets no timestamp or label of its
    // own.
    logger->Info("two\nlines");
    logger->Infof("100%% of %s", "it");
  }
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)";
  const std::regex expected(
      stamp + R"( \[INFO\] Started 4 worker\(s\)\n)" + stamp +
      R"( \[WARN\] Failed to load config, using defaults: invalid configuration: invalid REST port: 0\n)" +
      stamp + R"( \[INFO\] Supported notification types: \[stdout email\]\n)" + stamp +
      R"( \[INFO\] ends with a line feed\n\n)" + stamp + R"( \[INFO\] two\nlines\n)" + stamp +
      R"( \[INFO\] 100% of it\n)");
  // The match has to cover the whole file, so an extra, missing or reordered line fails too.
  EXPECT_TRUE(std::regex_match(Contents(), expected)) << Contents();
}

TEST(Sprintf, MismatchedFormatDoesNotThrow) {
  // Two conversions with one argument make fmt throw, and sprintf turns that into the format plus
  // a note. Only the start is compared, since the reason is the library's own wording.
  EXPECT_EQ(sprintf("%d and %s", 1).rfind("%d and %s (bad format: ", 0), 0u);
  // The width and the left alignment survive the change from %v to %s, so "ab" is padded to six
  // characters.
  EXPECT_EQ(sprintf("%-6v|", "ab"), "ab    |");
}

TEST(FormatMessage, TimestampIsUTCWithWholeSeconds) {
  ::setenv("TZ", "Pacific/Kiritimati", 1);  // UTC+14, far from UTC whatever the host says
  ::tzset();
  // The stamp must lie between two clock readings. Local time in the zone set above would be 14
  // hours ahead and fail the upper bound.
  const std::time_t before = std::time(nullptr);
  const std::string line = formatMessage("INFO", "x");
  const std::time_t after = std::time(nullptr);
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(std::regex_match(line, kLine)) << line;
  std::tm parts{};
  ASSERT_NE(::strptime(line.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts), nullptr);
  // timegm reads the parts as UTC; mktime would apply the local zone and shift the result.
  const std::time_t stamped = ::timegm(&parts);
  EXPECT_GE(stamped, before);
  EXPECT_LE(stamped, after);
}

TEST_F(LogFile, FileIsAppendedAndCreatedWith0644) {
  // The umask takes bits away from the mode given to open. With 022 the requested 0644 stays
  // whole, while a host umask of 077 would leave 0600.
  const mode_t previous = ::umask(022);
  {
    // The temporary stream closes at the end of the statement, so its text is in the file before
    // the logger appends.
    std::ofstream(path_) << "earlier line\n";
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    auto logger = Open("info");
    ASSERT_NE(logger, nullptr);
    logger->Info("appended");
  }
  EXPECT_EQ(Contents().rfind("earlier line\n", 0), 0u);
  EXPECT_NE(Contents().find("[INFO] appended\n"), std::string::npos);

  const std::string fresh = (dir_ / "fresh.log").string();
  // Opening alone creates the file; the logger is destroyed at once without writing a line.
  ASSERT_TRUE(Logger::NewFromConfig("info", fresh).ok());
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ::umask(previous);
}

TEST_F(LogFile, MissingDirectoryFailsWithThePath) {
  const std::string path = (dir_ / "missing" / "orvane.log").string();
  const auto logger = Logger::NewFromConfig("info", path);
  ASSERT_FALSE(logger.ok());
  // The message is made of the operation, the path and the system's reason, with the reason in
  // lower case.
  EXPECT_EQ(logger.error().Message(), "open " + path + ": no such file or directory");
}

TEST(StandardStreams, StdoutAndStderrByName) {
  struct Case {
    std::string_view path;
    bool toStderr;
  };
  constexpr Case cases[] = {{"", false}, {"stdout", false}, {"stderr", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The logger is made before the capture starts, which works because the capture redirects the
    // descriptors themselves and the logger holds only their numbers.
    auto logger = Logger::NewFromConfig("info", c.path);
    ASSERT_TRUE(logger.ok());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    (*logger)->Warn("on a standard stream");
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ((c.toStderr ? err : out).find("[WARN] on a standard stream\n") != std::string::npos,
              true);
    // The other stream must stay empty, so a line sent to both would fail.
    EXPECT_EQ((c.toStderr ? out : err), "");
  }
}

TEST_F(LogFile, FatalWritesAtAnyThresholdAndExitsWithOne) {
  auto logger = Open("error");
  ASSERT_NE(logger, nullptr);
  // The call ends a child process, not the test itself. The child's line goes to the file straight
  // away, so the parent can read it afterwards, even though the threshold is "error".
  EXPECT_EXIT(logger->Fatal("cannot go on"), ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(logger->Fatalf("Queue type %s not implemented yet", "kafka"),
              ::testing::ExitedWithCode(1), "");
  const std::string contents = Contents();
  EXPECT_NE(contents.find("[FATAL] cannot go on\n"), std::string::npos) << contents;
  EXPECT_NE(contents.find("[FATAL] Queue type kafka not implemented yet\n"), std::string::npos);
}

}  // namespace
}  // namespace orvane::logging
