/*
 * Builds each log line in full, time stamp first, and writes it to standard error under one
 * process-wide lock, so that lines from different threads do not mix.
 */
#include "cmd/tavrel/line_logger.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace orvane::tavrel {
namespace {

std::mutex lineMu;

void writeAll(const std::string& text) {
  std::lock_guard guard(lineMu);
  const char* data = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // write may accept only part of the data, so the loop continues from the first unwritten byte.
    const ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a lost line is not worth more than that
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

void Line(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, len);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  writeAll(line);
}

void Fatal(std::string_view message) {
  Line(message);
  // _Exit skips destructors and exit handlers, so threads still running keep their objects.
  std::_Exit(1);
}

}  // namespace orvane::tavrel
