/*
 * Builds compact JSON by appending to a string the caller owns. The begin, key and value methods
 * share one flag that tells whether a comma is due: beforeValue settles it ahead of a value, and
 * closing a container leaves one due in the parent. Text goes through AppendString and doubles
 * through AppendNumber. Value and Object call each other to walk a parsed tree and write it
 * through the same methods. A failure doesn't stop the writing; the first one is kept, so callers
 * must look at error() when done.
 */
#include "internal/platform/json/writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "internal/platform/json/utf8.h"

namespace orvane::json {
namespace {

// Byte classes for the string fast path: plain ASCII copied as is, ASCII that needs an escape,
// and the lead or continuation bytes of multi-byte sequences, which must be validated.
enum : unsigned char { kPlain = 0, kEscape = 1, kMultiByte = 2 };

// The counter is an int because an unsigned char would wrap from 255 to 0 and never end the loop.
// DEL (0x7F) stays plain, as JSON allows it unescaped.
constexpr std::array<unsigned char, 256> MakeByteClasses() {
  std::array<unsigned char, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') {
      classes[b] = kEscape;
    } else if (b >= 0x80) {
      classes[b] = kMultiByte;
    }
  }
  return classes;
}
constexpr auto kByteClasses = MakeByteClasses();
constexpr char kHex[] = "0123456789abcdef";

// True when none of the eight bytes of `w` needs a look: all are ASCII from U+0020, and none is
// '"', '\\', '<', '>' or '&'. May answer false for a plain word, never true for another.
bool WordIsPlain(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // A zero byte borrows and ends up with its top bit set; `~v` drops bytes that had it set before.
  // For '<' (0x3C), OR 0x02 gives 0x3E, XOR 0x3E gives 0, and 0 - 1 leaves 0xFF.
  const auto hasZeroByte = [](std::uint64_t v) { return (v - kOnes) & ~v; };
  // '"' and '&' differ only in bit 2, '<' and '>' only in bit 1.
  const std::uint64_t flagged = (w - kOnes * 0x20) | hasZeroByte((w | kOnes * 0x04) ^ (kOnes * 0x26)) |
                                hasZeroByte((w | kOnes * 0x02) ^ (kOnes * 0x3E)) | hasZeroByte(w ^ (kOnes * 0x5C));
  // Only the top bit of each byte counts. Adding `w` itself rejects bytes from 0x80 up, so
  // multi-byte sequences reach the validation.
  return ((flagged | w) & kHighs) == 0;
}

void AppendEscape(std::string& out, unsigned char b) {
  switch (b) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      const char escaped[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.append(escaped, sizeof escaped);
    }
  }
}

}  // namespace

// Bytes from `runStart` up to `i` are pending: they need no change and are copied in one append
// when something has to be replaced, or at the end. A branch that writes a replacement must first
// flush the run and then move `runStart` past the replaced bytes, or they would appear twice.
void AppendString(std::string& out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  out.push_back('"');
  std::size_t runStart = 0;
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if (WordIsPlain(word)) {
        i += 8;
        continue;
      }
    }
    const unsigned char cls = kByteClasses[s[i]];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    if (cls == kMultiByte) {
      const std::size_t length = ValidUTF8Length(text, i);
      // The length test comes first: it proves that the two following bytes exist.
      if (length == 3 && s[i] == 0xE2 && s[i + 1] == 0x80 && (s[i + 2] == 0xA8 || s[i + 2] == 0xA9)) {
        // U+2028 and U+2029 end lines in JavaScript source.
        out.append(text.data() + runStart, i - runStart);
        out.append(s[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        runStart = i;
      } else if (length == 0) {
        out.append(text.data() + runStart, i - runStart);
        out.append("\\ufffd");
        // Skips a single byte, so each byte of a broken sequence gets its own escape: E2 82 at the
        // end of the text gives two.
        ++i;
        runStart = i;
      } else {
        i += length;
      }
      continue;
    }
    out.append(text.data() + runStart, i - runStart);
    AppendEscape(out, s[i]);
    ++i;
    runStart = i;
  }
  out.append(text.data() + runStart, n - runStart);
  out.push_back('"');
}

bool AppendNumber(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  if (value == 0) {
    out.push_back('0');  // also for -0
    return true;
  }
  // Whole numbers below 2^53 print as their integer digits in both forms; skip the relayout.
  if (std::fabs(value) < 9007199254740992.0 && value == std::trunc(value)) {
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    out.append(buf, res.ptr);
    return true;
  }
  // The shortest round-trip digits in scientific form, "d[.ddd]e±x", re-laid out as
  // ECMAScript's Number::toString lays out digits s with k digits and decimal exponent n.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t ePos = sci.find('e');
  // Shortest round-trip output has at most 17 digits.
  char digits[32];
  int k = 0;
  for (std::size_t i = 0; i < ePos; ++i) {
    if (sci[i] != '.') digits[k++] = sci[i];
  }
  int exponent = 0;
  const char* expBegin = sci.data() + ePos + 1;
  // from_chars takes no leading '+'; it would fail and leave the exponent at 0.
  if (*expBegin == '+') ++expBegin;
  std::from_chars(expBegin, sci.data() + sci.size(), exponent);
  // `n` counts the digits before the decimal point: 123.456 arrives as 1.23456e+02, so the digits
  // are 123456, `k` is 6, `n` is 3, and the second layout below splits them into 123 and 456.
  const int n = exponent + 1;

  if (value < 0) out.push_back('-');
  if (k <= n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(k));
    // 1e20 has `k` = 1 and `n` = 21, so 20 zeros follow; 1e21 has `n` = 22 and takes the exponent
    // form.
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, static_cast<std::size_t>(n));
    out.push_back('.');
    out.append(digits + n, static_cast<std::size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    out.append("0.");
    // 0.000123 is 1.23e-04: `n` is -3, which puts three zeros before 123.
    out.append(static_cast<std::size_t>(-n), '0');
    out.append(digits, static_cast<std::size_t>(k));
  } else {
    out.push_back(digits[0]);
    if (k > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(k - 1));
    }
    out.push_back('e');
    out.push_back(n - 1 < 0 ? '-' : '+');
    char expBuf[8];
    // Converting the bare magnitude gives an exponent without padding: 1.5e-7, not 1.5e-07.
    const auto expRes = std::to_chars(expBuf, expBuf + sizeof expBuf, std::abs(n - 1));
    out.append(expBuf, expRes.ptr);
  }
  return true;
}

// One flag serves nested containers without a stack: a container that closes is itself a finished
// value of its parent, so a comma is due there before the next one.
void Writer::beforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

void Writer::BeginObject() {
  beforeValue();
  out_.push_back('{');
  // Must follow beforeValue, which sets the flag; the first member takes no comma.
  needComma_ = false;
}

void Writer::EndObject() {
  out_.push_back('}');
  needComma_ = true;
}

void Writer::BeginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::EndArray() {
  out_.push_back(']');
  needComma_ = true;
}

void Writer::Key(std::string_view key) {
  if (needComma_) out_.push_back(',');
  AppendString(out_, key);
  out_.push_back(':');
  // Lets the value follow the colon directly.
  needComma_ = false;
}

void Writer::String(std::string_view text) {
  beforeValue();
  AppendString(out_, text);
}

void Writer::Int(std::int64_t value) {
  beforeValue();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void Writer::Double(double value) {
  beforeValue();
  if (!AppendNumber(out_, value) && !error_) {
    // NaN is tested first because NaN > 0 is false and it would be reported as -Inf.
    error_ = Error::New("unsupported value: " + std::string(std::isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf"));
  }
}

void Writer::Bool(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
}

void Writer::Null() {
  beforeValue();
  out_.append("null");
}

void Writer::Time(const orvane::Time& t) {
  beforeValue();
  out_.push_back('"');
  if (Error err = AppendRFC3339(out_, t); err && !error_) error_ = err;
  out_.push_back('"');
}

void Writer::Value(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: Null(); return;
    case boost::json::kind::bool_: Bool(value.get_bool()); return;
    // Going through double can round: 9007199254740993 comes out as 9007199254740992. Int keeps
    // all digits instead.
    case boost::json::kind::int64: Double(static_cast<double>(value.get_int64())); return;
    case boost::json::kind::uint64: Double(static_cast<double>(value.get_uint64())); return;
    case boost::json::kind::double_: Double(value.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      String(std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array:
      BeginArray();
      for (const auto& element : value.get_array()) Value(element);
      EndArray();
      return;
    case boost::json::kind::object: Object(value.get_object()); return;
  }
}

void Writer::Object(const boost::json::object& object) {
  using Entry = const boost::json::key_value_pair*;
  // Most objects are small: sort pointers in a stack buffer and only allocate for large ones.
  constexpr std::size_t kInline = 16;
  Entry inlineEntries[kInline];
  std::vector<Entry> heapEntries;
  Entry* entries = inlineEntries;
  if (object.size() > kInline) {
    heapEntries.resize(object.size());
    entries = heapEntries.data();
  }
  std::size_t count = 0;
  for (const auto& entry : object) entries[count++] = &entry;
  // Byte order: string_view compares through char_traits<char>, which compares as unsigned char.
  std::sort(entries, entries + count, [](Entry a, Entry b) {
    const std::string_view ka(a->key().data(), a->key().size());
    const std::string_view kb(b->key().data(), b->key().size());
    // Keys mostly differ in their first byte; decide those without a call to memcmp.
    if (!ka.empty() && !kb.empty() && ka[0] != kb[0]) {
      // Plain char may be signed, which would put bytes from 0x80 up before ASCII.
      return static_cast<unsigned char>(ka[0]) < static_cast<unsigned char>(kb[0]);
    }
    // Reached for equal first bytes or an empty key, which sorts first. Keys in an object are
    // unique, so the unstable sort still gives one fixed order.
    return ka < kb;
  });
  BeginObject();
  for (std::size_t i = 0; i < count; ++i) {
    Key(std::string_view(entries[i]->key().data(), entries[i]->key().size()));
    Value(entries[i]->value());
  }
  EndObject();
}

void Writer::StringList(const std::vector<std::string>& items) {
  BeginArray();
  for (const auto& item : items) String(item);
  EndArray();
}

}  // namespace orvane::json
