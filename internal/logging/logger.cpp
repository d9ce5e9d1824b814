/*
 * Builds timestamped log lines and sends them to a file descriptor. Logger::write and Fatal finish
 * the line before taking lineMutex_, so threads wait for each other only during output, which
 * writeLocked does. A logger closes its descriptor only when NewFromConfig opened a file for it;
 * standard streams and descriptors given to New stay open.
 */
#include "internal/logging/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "internal/platform/system/system_error.h"
#include "internal/platform/time/time_point.h"

namespace orvane::logging {

LogLevel parseLevel(std::string_view name) {
  if (name == "debug") return DebugLevel;
  if (name == "info") return InfoLevel;
  if (name == "warn" || name == "warning") return WarnLevel;
  if (name == "error") return ErrorLevel;
  return InfoLevel;
}

namespace detail {

std::string printfArgument(const std::vector<std::string>& list) {
  std::string text = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) text += ' ';
    text += list[i];
  }
  text += ']';
  return text;
}

// Copies the format and looks only at what follows each percent sign, so "%-6v|" becomes "%-6s|"
// while a plain "v" in the text is untouched.
std::string printfFormat(std::string_view format) {
  std::string out;
  out.reserve(format.size());
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i++];
    out += c;
    if (c != '%') continue;
    // Flags, width and precision pass through; only the conversion letter may change.
    while (i < format.size() && std::string_view("-+ #0123456789.*").find(format[i]) !=
                                    std::string_view::npos) {
      out += format[i++];
    }
    // The conversion letter is consumed here together with its percent sign. That keeps the second
    // half of "%%" from starting a conversion of its own; a format that ends early is copied as it
    // is.
    if (i < format.size()) {
      out += format[i] == 'v' ? 's' : format[i];
      ++i;
    }
  }
  return out;
}

std::string badFormat(std::string_view format, const char* reason) {
  return fmt::format("{} (bad format: {})", format, reason);
}

}  // namespace detail

std::string formatMessage(std::string_view label, std::string_view message) {
  std::string line;
  line.reserve(32 + label.size() + message.size());
  // Whole seconds only: the fraction is dropped before formatting.
  const Time now = Time::NowUTC();
  // A true result is an error. The assignment then replaces anything already appended, so the line
  // still starts with a well-formed time.
  if (AppendRFC3339(line, Time::FromUnix(now.UnixSeconds(), 0, 0))) {
    line = "0001-01-01T00:00:00Z";
  }
  line += " [";
  line += label;
  line += "] ";
  line += message;
  return line;
}

std::unique_ptr<Logger> Logger::New(LogLevel level, int fd) {
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<Logger>(new Logger(level, fd, false));
}

Result<std::unique_ptr<Logger>> Logger::NewFromConfig(std::string_view levelName,
                                                      std::string_view outputPath) {
  const LogLevel level = parseLevel(levelName);
  if (outputPath.empty() || outputPath == "stdout") return New(level, STDOUT_FILENO);
  if (outputPath == "stderr") return New(level, STDERR_FILENO);
  const std::string path(outputPath);
  // O_APPEND puts each write at the current end of the file, even when another process writes
  // there too. O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    return orvane::SystemError("open", path, errno);
  }
  return std::unique_ptr<Logger>(new Logger(level, fd, true));
}

Logger::~Logger() {
  if (ownsFd_) ::close(fd_);
}

void Logger::Fatal(std::string_view message) const {
  std::string line = formatMessage("FATAL", message);
  line += '\n';
  // The line mutex stays held until the process is gone, so no other line follows this one;
  // no destructors or exit handlers run either.
  lineMutex_.lock();
  writeLocked(line);
  // The line went out through ::write with no buffer in the process, so skipping the exit handlers
  // loses none of it.
  std::_Exit(1);
}

void Logger::write(std::string_view label, std::string_view message) const {
  std::string line = formatMessage(label, message);
  line += '\n';
  const std::lock_guard<std::mutex> lock(lineMutex_);
  writeLocked(line);
}

void Logger::writeLocked(const std::string& line) const {
  std::size_t done = 0;
  while (done < line.size()) {
    // A short write resumes at the first unsent byte. A signal only causes another try; any other
    // error drops the rest of the line.
    const ssize_t wrote = ::write(fd_, line.data() + done, line.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace orvane::logging
