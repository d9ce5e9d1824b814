/*
 * Builds the listing filter from a query string. The request overload cuts the target at its first
 * "?" and passes the rest on; the text overload splits that at "&", decodes key and value and
 * stores the ones it knows. No input is an error: a pair with a malformed escape is dropped, and
 * an unreadable number counts as 0.
 */
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>
#include <charconv>
#include <optional>

#include "api/rest/handler.h"

namespace orvane::rest {

namespace {

// Percent escapes and "+" decoded; none for a malformed escape.
std::optional<std::string> unescapeQueryComponent(std::string_view text) {
  auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return checked->decode(opts);
}

// A whole base-10 number with an optional sign that fits 64 bits.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  // std::from_chars takes a minus sign but no plus, so the plus is removed here. The second test
  // keeps "+-4" from then passing as -4.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  // Stopping short of the end is a failure too: "1.5" stops at the dot and "5 " at the blank.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

domain::NotificationFilter parseNotificationFilter(std::string_view rawQuery) {
  domain::NotificationFilter filter;
  bool limitSeen = false;
  bool offsetSeen = false;
  while (!rawQuery.empty()) {
    const auto amp = rawQuery.find('&');
    std::string_view pair = rawQuery.substr(0, amp);
    rawQuery = amp == std::string_view::npos ? std::string_view() : rawQuery.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // The pair is split before decoding, so an escaped "=" cannot end the key. Without any "=" the
    // whole pair is the key and the value is empty.
    auto key = unescapeQueryComponent(pair.substr(0, eq));
    auto value = unescapeQueryComponent(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    if (*key == "limit") {
      // The first decodable value counts even if it is no number: "limit=&limit=7" gives 0, while
      // "limit=%zz&limit=4" gives 4 because the first pair was dropped above.
      if (!limitSeen) filter.Limit = parseInt64(*value).value_or(0);
      limitSeen = true;
    } else if (*key == "offset") {
      if (!offsetSeen) filter.Offset = parseInt64(*value).value_or(0);
      offsetSeen = true;
    } else if (*key == "type") {
      filter.Types.push_back(std::move(*value));
    } else if (*key == "status") {
      filter.Statuses.push_back(std::move(*value));
    } else if (*key == "recipient") {
      filter.Recipients.push_back(std::move(*value));
    }
  }
  return filter;
}

domain::NotificationFilter parseNotificationFilter(const http::Request& r) {
  const std::string_view target = r.target;
  const auto q = target.find('?');
  return parseNotificationFilter(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
}

}  // namespace orvane::rest
