#pragma once
// Request paths: percent-decoding, the canonical form (no repeated slashes, no "." or ".."
// segments, a trailing slash kept) and the escaping used to write a path back into a URL.

#include <optional>
#include <string>
#include <string_view>

namespace orvane::rest {

// The percent-decoded path ("+" stays as it is); none when an escape is malformed.
std::optional<std::string> decodePath(std::string_view rawPath);
// True when cleanPath would return `path` unchanged.
bool isCanonicalPath(std::string_view path);
// Rooted, with repeated slashes, "." and ".." resolved lexically; a trailing slash is kept.
std::string cleanPath(std::string_view path);
// `path` escaped for use as the path of a URL.
std::string escapePath(std::string_view path);

}  // namespace orvane::rest
