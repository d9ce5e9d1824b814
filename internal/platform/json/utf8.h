#pragma once
// UTF-8 validation shared by the writer (invalid bytes become \ufffd escapes) and the reader
// (invalid bytes become U+FFFD).

#include <cstddef>
#include <string_view>

namespace orvane::json {

// The length of the valid UTF-8 sequence that starts at text[i], or 0 when the byte there does
// not start one. Overlong forms, UTF-16 surrogates and code points above U+10FFFF are invalid.
inline std::size_t ValidUTF8Length(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char b0 = s[i];
  if (b0 < 0x80) return 1;
  // Second-byte bounds exclude overlong forms, UTF-16 surrogates (ED A0..BF) and code points
  // above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  std::size_t length;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n - i < length) return 0;
  if (s[i + 1] < lo || s[i + 1] > hi) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace orvane::json
