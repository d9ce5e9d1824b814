/*
 * Turns YAML nodes into integers, booleans, texts and text lists, and reports a node that does not
 * fit as an Error. A scalar first goes through resolve, which gives a plain one a type from its
 * spelling and leaves a quoted one as text; the Decode functions convert from that type, and what
 * is still text goes to the stricter text parsers. A Null node counts as the zero value or empty
 * value of the target. Nothing is kept between calls.
 */
#include "internal/config/convert.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace orvane::config {

namespace {

// A scalar with its type read from its text the way YAML reads plain scalars.
struct Resolved {
  // Tells which field below holds the value; the others keep their zeros. Text has no field of its
  // own, so callers go back to node.text for it.
  enum class Type { Text, Integer, Number, Boolean };
  Type type = Type::Text;
  std::int64_t integer = 0;
  double number = 0;
  bool boolean = false;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The YAML core schema's floating-point forms; returns false for anything else.
bool parseNumber(std::string_view text, double& out) {
  // The sign is taken off because std::from_chars accepts a minus but no plus; it is applied again
  // at the end.
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    return true;
  }
  // Compared with the unstripped text, so a signed ".nan" does not match; it has no digits and is
  // refused further down.
  if (text == ".nan" || text == ".NaN" || text == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  // [0-9]+(\.[0-9]*)? or \.[0-9]+, then an optional exponent.
  std::size_t i = 0;
  // Counts digits on both sides of the point together, so "1." and ".5" pass while "." fails.
  std::size_t digits = 0;
  while (i < body.size() && isDigit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && isDigit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t start = i;
    while (i < body.size() && isDigit(body[i])) ++i;
    // An exponent mark needs a digit after it: "1e3" is a number, "1e" and "1e+" are not.
    if (i == start) return false;
  }
  if (i != body.size()) return false;
  double value = 0;
  // The scan above has settled the form, which from_chars alone would not do, as it also accepts
  // words such as "inf". The range can still fail: "1e400" is refused and so stays text. `out` is
  // written only on success.
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) return false;
  out = negative ? -value : value;
  return true;
}

// Integers are tried before floating point because parseNumber would read "017" as 17, while
// ParseInteger reads it as octal 15. An integer too large for 64 bits, such as
// 9223372036854775808, fails the first and becomes a Number.
Resolved resolve(const YamlNode& node) {
  Resolved r;
  if (!node.plain) return r;
  const std::string_view text = node.text;
  if (text == "true" || text == "True" || text == "TRUE") {
    r.type = Resolved::Type::Boolean;
    r.boolean = true;
    return r;
  }
  if (text == "false" || text == "False" || text == "FALSE") {
    r.type = Resolved::Type::Boolean;
    return r;
  }
  // ParseInteger reads the empty text as 0, so without this line an empty plain scalar would
  // become an integer.
  if (text.empty()) return r;
  if (auto integer = ParseInteger(text); integer.ok()) {
    r.type = Resolved::Type::Integer;
    r.integer = *integer;
    return r;
  }
  if (parseNumber(text, r.number)) r.type = Resolved::Type::Number;
  return r;
}

std::string_view kindName(YamlNode::Kind kind) {
  switch (kind) {
    case YamlNode::Kind::Null:
      return "nothing";
    case YamlNode::Kind::Scalar:
      return "a scalar";
    case YamlNode::Kind::Sequence:
      return "a sequence";
    case YamlNode::Kind::Mapping:
      return "a mapping";
  }
  return "nothing";
}

Error wrongKind(std::string_view expected, const YamlNode& node) {
  return Error::New(fmt::format("expected {}, got {}", expected, kindName(node.kind)));
}

// The bound 1e18 lies below 2^63, so the cast cannot overflow, and the finite check keeps
// infinities and NaN away from it. 1000.0 gives "1000", 2.5 gives "2.5".
std::string numberText(double value) {
  // Whole numbers read as integers, without an exponent or a fraction.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 1e18) {
    return fmt::format("{}", static_cast<std::int64_t>(value));
  }
  return fmt::format("{}", value);
}

}  // namespace

Result<std::int64_t> ParseInteger(std::string_view text) {
  if (text.empty()) return std::int64_t{0};
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // A lone "0" must not enter the switch: there is no second character to look at, and the octal
  // case would remove its only digit.
  if (text.size() >= 2 && text[0] == '0') {
    switch (text[1]) {
      case 'x':
      case 'X':
        base = 16;
        text.remove_prefix(2);
        break;
      case 'o':
      case 'O':
        base = 8;
        text.remove_prefix(2);
        break;
      case 'b':
      case 'B':
        base = 2;
        text.remove_prefix(2);
        break;
      default:
        // Only the zero goes, since the character after it is already a digit to check: "017"
        // gives 15, and "08" fails against base 8.
        base = 8;
        text.remove_prefix(1);
        break;
    }
  }
  // Reached when nothing follows a sign or prefix, as in "-" or "0x".
  if (text.empty()) return Error::New("not an integer");
  // The largest magnitude: 2^63 for a negative number, one less for a positive one.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t value = 0;
  for (const char c : text) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return Error::New("not an integer");
    }
    if (digit >= base) return Error::New("not an integer");
    // Tested before multiplying, so `value` never passes the limit. For 9223372036854775808 the
    // last step compares 922337203685477580 with (limit - 8) / 10 = 922337203685477579 and stops;
    // with a minus sign the limit is one higher and the digit fits.
    if (value > (limit - digit) / base) return Error::New("integer out of range");
    value = value * base + digit;
  }
  // Negated while unsigned, where wrapping is defined; a magnitude of 2^63 would not fit a signed
  // value before negation.
  if (negative) return static_cast<std::int64_t>(0 - value);
  return static_cast<std::int64_t>(value);
}

Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text.empty() || text == "0" || text == "f" || text == "F" || text == "FALSE" ||
      text == "false" || text == "False") {
    return false;
  }
  return Error::New("not a boolean");
}

Result<std::int64_t> DecodeInteger(const YamlNode& node) {
  if (node.kind == YamlNode::Kind::Null) return std::int64_t{0};
  if (node.kind != YamlNode::Kind::Scalar) return wrongKind("an integer", node);
  const Resolved r = resolve(node);
  switch (r.type) {
    case Resolved::Type::Boolean:
      return std::int64_t{r.boolean ? 1 : 0};
    case Resolved::Type::Integer:
      return r.integer;
    case Resolved::Type::Number: {
      // -2^63 is exact as a double; 2^63 is the first value past the range.
      constexpr double kLimit = 9223372036854775808.0;
      const double truncated = std::trunc(r.number);
      // Written as a negated "in range" test so that NaN, which fails both comparisons, is refused
      // too; casting it would be undefined.
      if (!(truncated >= -kLimit && truncated < kLimit)) {
        return Error::New("number out of range for an integer");
      }
      return static_cast<std::int64_t>(truncated);
    }
    case Resolved::Type::Text:
      break;
  }
  // Text gets no truncation: quoted "1.5" is an error here, while plain 1.5 gave 1 above.
  return ParseInteger(node.text);
}

Result<bool> DecodeBool(const YamlNode& node) {
  if (node.kind == YamlNode::Kind::Null) return false;
  if (node.kind != YamlNode::Kind::Scalar) return wrongKind("a boolean", node);
  const Resolved r = resolve(node);
  switch (r.type) {
    case Resolved::Type::Boolean:
      return r.boolean;
    case Resolved::Type::Integer:
      return r.integer != 0;
    case Resolved::Type::Number:
      return r.number != 0;
    case Resolved::Type::Text:
      break;
  }
  return ParseBool(node.text);
}

Result<std::string> DecodeText(const YamlNode& node) {
  if (node.kind == YamlNode::Kind::Null) return std::string();
  if (node.kind != YamlNode::Kind::Scalar) return wrongKind("a text", node);
  const Resolved r = resolve(node);
  switch (r.type) {
    case Resolved::Type::Boolean:
      return std::string(r.boolean ? "true" : "false");
    case Resolved::Type::Integer:
      return fmt::format("{}", r.integer);
    case Resolved::Type::Number:
      return numberText(r.number);
    case Resolved::Type::Text:
      break;
  }
  return node.text;
}

// Null passes, so a section key with nothing under it is treated like an empty mapping.
Error ExpectMapping(const YamlNode& node) {
  if (node.kind == YamlNode::Kind::Mapping || node.kind == YamlNode::Kind::Null) return Error();
  return wrongKind("a mapping", node);
}

Result<std::vector<std::string>> DecodeTextList(const YamlNode& node) {
  std::vector<std::string> list;
  switch (node.kind) {
    case YamlNode::Kind::Null:
      return list;
    case YamlNode::Kind::Mapping:
      return wrongKind("a list", node);
    case YamlNode::Kind::Sequence:
      list.reserve(node.children.size());
      for (const YamlNode& element : node.children) {
        auto text = DecodeText(element);
        // The first element that is not a scalar or Null fails the whole list. A Null element
        // becomes an empty text, and a comma inside an element does not split it.
        if (!text.ok()) return text.error();
        list.push_back(std::move(text).value());
      }
      return list;
    case YamlNode::Kind::Scalar:
      break;
  }
  if (resolve(node).type != Resolved::Type::Text) {
    auto text = DecodeText(node);
    if (!text.ok()) return text.error();
    list.push_back(std::move(text).value());
    return list;
  }
  const std::string_view text = node.text;
  // Without this the loop would turn the empty text into a list with one empty element.
  if (text.empty()) return list;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    // At the last part `comma` is npos and the count is far too large, which substr cuts to the
    // end of the text. "a,,b" gives "a", "" and "b"; "a," ends with an empty element.
    list.emplace_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return list;
}

}  // namespace orvane::config
