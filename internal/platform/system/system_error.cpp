/*
 * Turns errno values into errors that name the failed call and its subject.
 */
#include "internal/platform/system/system_error.h"

#include <fmt/format.h>

#include <cctype>
#include <system_error>

namespace orvane {

std::string LowerFirst(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values
  // other than EOF.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SystemMessage(int code) { return LowerFirst(std::generic_category().message(code)); }

Error SystemError(std::string_view call, std::string_view subject, int code) {
  return Error::New(fmt::format("{} {}: {}", call, subject, SystemMessage(code)));
}

}  // namespace orvane
