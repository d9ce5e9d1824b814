#pragma once
// The plain line logger of `tavrel`: "2031/01/02 03:04:05 message" in local time on standard
// error, one write per line, no level and no threshold.

#include <string_view>

namespace orvane::tavrel {

// Writes one line; adds the line feed unless the message already ends with one.
void Line(std::string_view message);
// Writes the line, then ends the process with status 1 at once.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace orvane::tavrel
