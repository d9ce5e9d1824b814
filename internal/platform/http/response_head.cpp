/*
 * Serialises a status line and header block by appending to the caller's string.
 * AppendResponseHead filters the handler's headers, then adds the length, the date and, where
 * needed, the connection header. DateHeader keeps its formatted text per thread, so no locking is
 * needed.
 */
#include "internal/platform/http/response_head.h"

#include <boost/beast/http/status.hpp>
#include <ctime>
#include <fmt/format.h>
#include <strings.h>

namespace orvane::http {

namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A line break inside a name or value would end the header early and let the rest pass as further
// headers.
bool IsHeaderSafe(std::string_view s) {
  for (const char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  out.append(": ");
  out.append(value);
  out.append("\r\n");
}

}  // namespace

std::string_view DateHeader() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cachedAt = -1;
  thread_local std::string cached;
  const std::time_t now = std::time(nullptr);
  // Rewrites the string that earlier views on this thread point into, so a caller must use or copy
  // the result before calling again.
  if (now != cachedAt) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    cached = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday % 7],
                         tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour,
                         tm.tm_min, tm.tm_sec);
    cachedAt = now;
  }
  return cached;
}

void AppendResponseHead(std::string& out, const ResponseHead& head) {
  namespace bhttp = boost::beast::http;
  const std::string_view reason =
      bhttp::obsolete_reason(static_cast<bhttp::status>(static_cast<unsigned>(head.status)));
  fmt::format_to(std::back_inserter(out), "HTTP/1.{} {} {}\r\n", head.version == 10 ? 0 : 1,
                 head.status, reason);
  bool haveDate = false;
  if (head.headers) {
    for (const Header& h : *head.headers) {
      if (h.name.empty() || !IsHeaderSafe(h.name) || !IsHeaderSafe(h.value) ||
          EqualsIgnoreCase(h.name, "Content-Length") || EqualsIgnoreCase(h.name, "Connection") ||
          EqualsIgnoreCase(h.name, "Transfer-Encoding")) {
        continue;
      }
      // Reached after the filter, so a Date that was dropped there is replaced by the generated
      // one.
      haveDate = haveDate || EqualsIgnoreCase(h.name, "Date");
      AppendHeader(out, h.name, h.value);
    }
  }
  // Tests for presence, not size: an empty body still gets Content-Length: 0.
  if (head.contentLength) {
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", *head.contentLength);
  }
  if (!haveDate) AppendHeader(out, "Date", DateHeader());
  // Only what differs from the version's default is said.
  if (head.version == 10 && head.keepAlive) AppendHeader(out, "Connection", "keep-alive");
  // HTTP/1.1 connections persist by default and 1.0 ones close, so 1.1 with keep-alive adds
  // nothing.
  if (head.version != 10 && !head.keepAlive) AppendHeader(out, "Connection", "close");
  out.append("\r\n");
}

}  // namespace orvane::http
