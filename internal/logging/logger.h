#pragma once
// A leveled logger: one line per call, "<UTC time> [<LABEL>] <message>", written to its output in
// a single write under a mutex. Calls below the threshold cost one comparison; Fatal and Fatalf
// end the process with status 1 right after their line.
//
// The formatted methods take printf-style formats (fmt::sprintf), with %v as well: it writes an
// Error's message and a list of texts as "[a b c]".

#include <fmt/printf.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/errors/error.h"

namespace orvane::logging {

enum LogLevel : int {
  DebugLevel = 0,
  InfoLevel = 1,
  WarnLevel = 2,
  ErrorLevel = 3,
};

// "debug", "info", "warn"/"warning", "error", compared exactly; anything else is InfoLevel.
LogLevel parseLevel(std::string_view name);

namespace detail {

inline const std::string& printfArgument(const Error& err) { return err.Message(); }
std::string printfArgument(const std::vector<std::string>& list);
template <typename T>
const T& printfArgument(const T& value) {
  return value;
}

// The format with each %v turned into %s ("%%" stays as it is).
std::string printfFormat(std::string_view format);
std::string badFormat(std::string_view format, const char* reason);

}  // namespace detail

// The printf-style text of a format and its arguments. A format that does not fit its arguments
// yields the format itself with a note rather than an exception.
template <typename... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(detail::printfFormat(format), detail::printfArgument(args)...);
  } catch (const std::exception& e) {
    return detail::badFormat(format, e.what());
  }
}

// The line for a label and a message, without its line feed, stamped with the current UTC time.
std::string formatMessage(std::string_view label, std::string_view message);

class Logger {
 public:
  // A logger over an open file descriptor that it does not own (such as 1 or 2).
  static std::unique_ptr<Logger> New(LogLevel level, int fd);
  // A logger for a level name and an output path: "" or "stdout", "stderr", or a file opened
  // for appending (created with mode 0644). Fails with the open error.
  static Result<std::unique_ptr<Logger>> NewFromConfig(std::string_view levelName,
                                                       std::string_view outputPath);

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  LogLevel Level() const { return level_; }

  void Debug(std::string_view message) const { leveled(DebugLevel, kDebugLabel, message); }
  void Info(std::string_view message) const { leveled(InfoLevel, "INFO", message); }
  void Warn(std::string_view message) const { leveled(WarnLevel, "WARN", message); }
  void Error(std::string_view message) const { leveled(ErrorLevel, "ERROR", message); }
  [[noreturn]] void Fatal(std::string_view message) const;

  template <typename... Args>
  void Debugf(std::string_view format, const Args&... args) const {
    if (level_ <= DebugLevel) write(kDebugLabel, sprintf(format, args...));
  }
  template <typename... Args>
  void Infof(std::string_view format, const Args&... args) const {
    if (level_ <= InfoLevel) write("INFO", sprintf(format, args...));
  }
  template <typename... Args>
  void Warnf(std::string_view format, const Args&... args) const {
    if (level_ <= WarnLevel) write("WARN", sprintf(format, args...));
  }
  template <typename... Args>
  void Errorf(std::string_view format, const Args&... args) const {
    if (level_ <= ErrorLevel) write("ERROR", sprintf(format, args...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalf(std::string_view format, const Args&... args) const {
    Fatal(sprintf(format, args...));
  }

 private:
  static constexpr std::string_view kDebugLabel = "DEBUG";

  Logger(LogLevel level, int fd, bool ownsFd) : level_(level), fd_(fd), ownsFd_(ownsFd) {}

  void leveled(LogLevel level, std::string_view label, std::string_view message) const {
    if (level_ <= level) write(label, message);
  }
  // Builds the line and writes it whole; a failed write is dropped.
  void write(std::string_view label, std::string_view message) const;
  // Writes the whole line, retrying partial writes; the caller holds lineMutex_.
  void writeLocked(const std::string& line) const;

  const LogLevel level_;
  const int fd_;
  const bool ownsFd_;
  mutable std::mutex lineMutex_;
};

}  // namespace orvane::logging
