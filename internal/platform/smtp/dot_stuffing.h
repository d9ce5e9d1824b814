#pragma once
// The DATA phase's transparency (RFC 5321 section 4.5.2).

#include <string>
#include <string_view>

namespace orvane::smtp {

// Appends `message` as it goes out after DATA: every line end (CR LF, a bare LF or a bare CR)
// as CR LF, a second "." before every line that starts with ".", and the terminating "." line.
// Bare CR and LF are normalised so that no message text can end the data early on a server
// that reads them as line ends.
void AppendDataBlock(std::string& out, std::string_view message);

}  // namespace orvane::smtp
