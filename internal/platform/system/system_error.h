#pragma once
// Errors from system calls in the form the rest of the system writes them:
// "open /var/lib/q.json: no such file or directory".

#include <string>
#include <string_view>

#include "internal/platform/errors/error.h"

namespace orvane {

// The text with its first letter in lower case, as error messages here are written.
std::string LowerFirst(std::string text);
// The system's text for an errno value, first letter in lower case.
std::string SystemMessage(int code);
// "<call> <subject>: <system text for code>".
Error SystemError(std::string_view call, std::string_view subject, int code);

}  // namespace orvane
