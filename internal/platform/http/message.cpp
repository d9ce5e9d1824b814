/*
 * Finds and replaces headers by a linear scan that ignores the case of names.
 */
#include "internal/platform/http/message.h"

#include <strings.h>

namespace orvane::http {

namespace {
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

// The view points into this request's header; a missing header and an empty value look the same.
std::string_view Request::HeaderValue(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

// Later duplicates stay, and the replaced header keeps its place and spelling.
void Response::SetHeader(std::string_view name, std::string_view value) {
  for (auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) {
      h.value.assign(value);
      return;
    }
  }
  headers.push_back(Header{std::string(name), std::string(value)});
}

}  // namespace orvane::http
