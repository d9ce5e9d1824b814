/*
 * Decodes, checks, cleans and escapes paths purely as text. cleanPath and isCanonicalPath apply
 * the same segment rules and have to change together. Both look for literal dots, so "%2E%2E" is
 * an ordinary segment to them until decodePath has decoded it.
 */
#include "api/rest/path.h"

#include <boost/url/pct_string_view.hpp>
#include <vector>

namespace orvane::rest {

std::optional<std::string> decodePath(std::string_view rawPath) {
  auto checked = boost::urls::make_pct_string_view(rawPath);
  if (!checked) return std::nullopt;
  return checked->decode();
}

bool isCanonicalPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::string_view rest = path.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // The order of the tests matters. Dot segments are refused even at the end, as in "/a/..",
    // while an empty segment is refused only before the end, so "/a/" passes and "/a//b" does not.
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;  // the last segment may be empty
    if (segment.empty()) return false;
    rest.remove_prefix(slash + 1);
  }
}

std::string cleanPath(std::string_view path) {
  // A stack of views into the path: "/a/b/../c" pushes a and b, drops b and pushes c, giving
  // "/a/c".
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();  // ".." at the root stays at the root
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  // One extra byte covers the slash that a path such as "health" gains in front.
  out.reserve(path.size() + 1);
  for (const auto segment : kept) {
    out.push_back('/');
    out.append(segment);
  }
  // With no segment left the result is "/". "/a/../" meets both conditions and still gets a single
  // slash.
  if (out.empty() || (!path.empty() && path.back() == '/')) out.push_back('/');
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // Needed where char is signed: byte 0xE2 would be negative and the shift below would index
    // outside kHex. As unsigned it gives "%E2".
    const auto c = static_cast<unsigned char>(ch);
    // "%" is not among the plain characters, so text that is already escaped is escaped again:
    // "%20" becomes "%2520".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       std::string_view("-_.~$&+,/:;=@").find(ch) != std::string_view::npos;
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace orvane::rest
