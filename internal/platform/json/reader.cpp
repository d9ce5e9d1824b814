/*
 * Turns JSON text into a Node tree and copies nodes into typed fields. Parse drives Boost.JSON's
 * event parser with a TreeBuilder as handler: scalars and closed containers pass through its add
 * step into the innermost open container, or become the root, and the finished root is moved out
 * to the caller. MatchField and the Read functions then work on that tree without touching the
 * text again. They report trouble as an Error naming the field, and an empty Error means success.
 */
#include "internal/platform/json/reader.h"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <new>

#include "internal/platform/json/utf8.h"
#include "internal/platform/json/writer.h"

namespace orvane::json {

Node Node::MakeBool(bool v) {
  Node n;
  n.kind_ = Kind::Bool;
  n.bool_ = v;
  return n;
}

Node Node::MakeInt(std::int64_t v) {
  Node n;
  n.kind_ = Kind::Int;
  n.int_ = v;
  return n;
}

Node Node::MakeUint(std::uint64_t v) {
  Node n;
  n.kind_ = Kind::Uint;
  n.uint_ = v;
  return n;
}

Node Node::MakeDouble(double v) {
  Node n;
  n.kind_ = Kind::Double;
  n.double_ = v;
  return n;
}

Node Node::MakeString(std::string v) {
  Node n;
  n.kind_ = Kind::String;
  n.string_ = std::move(v);
  return n;
}

Node Node::MakeArray(std::vector<Node> elements) {
  Node n;
  n.kind_ = Kind::Array;
  n.elements_ = std::move(elements);
  return n;
}

Node Node::MakeObject(std::vector<Member> members) {
  Node n;
  n.kind_ = Kind::Object;
  n.members_ = std::move(members);
  return n;
}

// Int and Uint values beyond 2^53 may round here: 9007199254740993 comes back as 9007199254740992.
// Kinds that are not numbers give 0, so callers check the kind first.
double Node::AsDouble() const noexcept {
  switch (kind_) {
    case Kind::Int: return static_cast<double>(int_);
    case Kind::Uint: return static_cast<double>(uint_);
    case Kind::Double: return double_;
    default: return 0;
  }
}

// Recurses once per nesting level. For a tree built by Parse the depth is bounded by kMaxDepth,
// but nodes assembled by hand carry no such bound.
boost::json::value Node::ToValue() const {
  switch (kind_) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return bool_;
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double: return AsDouble();
    case Kind::String: return boost::json::string(string_);
    case Kind::Array: {
      boost::json::array array;
      array.reserve(elements_.size());
      for (const auto& element : elements_) array.push_back(element.ToValue());
      return array;
    }
    case Kind::Object: {
      boost::json::object object;
      object.reserve(members_.size());
      // Members are visited in input order, so assigning over an existing key is what makes the
      // last duplicate win; a plain insert would keep the first.
      for (const auto& [key, value] : members_) object.insert_or_assign(key, value.ToValue());
      return object;
    }
  }
  return nullptr;
}

std::string_view Node::KindName() const noexcept {
  switch (kind_) {
    case Kind::Null: return "null";
    case Kind::Bool: return "bool";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Double: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  return "null";
}

namespace {

// Replaces each byte that is not part of valid UTF-8 with U+FFFD, as clients of the API expect
// from a decoder; text that is valid already is left untouched without a copy.
void SanitizeUTF8(std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  // From the first non-ASCII byte on, steps over whole valid sequences and stops at the first bad
  // byte. Reaching the end here means no copy is needed.
  while (i < text.size()) {
    const std::size_t length = ValidUTF8Length(text, i);
    if (length == 0) break;
    i += length;
  }
  if (i == text.size()) return;
  // Keeps the valid prefix and rebuilds only from the bad byte on. For the bytes 61 FF 7A, i is 1:
  // "a" is copied, FF becomes EF BF BD, then "z" is appended.
  std::string fixed(text, 0, i);
  while (i < text.size()) {
    const std::size_t length = ValidUTF8Length(text, i);
    if (length == 0) {
      fixed.append("\xef\xbf\xbd");
      // Advances a single byte, so the bytes after a bad one are tested again and may start a
      // valid sequence of their own.
      ++i;
    } else {
      fixed.append(text, i, length);
      i += length;
    }
  }
  text = std::move(fixed);
}

// Builds the Node tree from the parser's events. Containers under construction sit on an
// explicit stack, so building is not recursive.
class TreeBuilder {
 public:
  // The parser reads these four limits from its handler. The largest size_t means no practical
  // limit on sizes, which leaves max_depth as the bound set in Parse.
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) {
    done = true;
    return true;
  }
  bool on_array_begin(error_code&) {
    stack_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    // The children are moved out before the pop destroys their frame, and the pop comes before add
    // so that the finished array lands in its parent rather than in itself.
    Node n = Node::MakeArray(std::move(stack_.back().elements));
    stack_.pop_back();
    add(std::move(n));
    return true;
  }
  bool on_object_begin(error_code&) {
    stack_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    Node n = Node::MakeObject(std::move(stack_.back().members));
    stack_.pop_back();
    add(std::move(n));
    return true;
  }
  // The parser may deliver one string or key in several pieces. They collect in text_ until
  // on_string or on_key brings the last piece, which may be empty.
  bool on_string_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    add(Node::MakeString(take(s)));
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    // The key waits in the object's frame until its value is complete. Nested containers opened
    // meanwhile have frames of their own and cannot overwrite it.
    stack_.back().key = take(s);
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, string_view, error_code&) {
    // The value arrives already converted, so any buffered digits are only dropped; left in place,
    // they would become a prefix of the next number's text.
    number_.clear();
    add(Node::MakeInt(v));
    return true;
  }
  bool on_uint64(std::uint64_t v, string_view, error_code&) {
    number_.clear();
    // Keeps each integer in one kind: up to 9223372036854775807 it is Int, and from
    // 9223372036854775808 on it is Uint. ReadInt relies on this when it refuses every Uint as out
    // of range.
    add(v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? Node::MakeInt(static_cast<std::int64_t>(v))
            : Node::MakeUint(v));
    return true;
  }
  bool on_double(double approx, string_view s, error_code& ec) {
    // The parser's own conversion can be off by an ulp, which would make numbers drift on
    // every read and write; from_chars rounds correctly.
    number_.append(s.data(), s.size());
    double v = 0;
    const auto res = std::from_chars(number_.data(), number_.data() + number_.size(), v);
    // from_chars reports the same error for overflow and underflow, so the parser's approximation
    // tells them apart: 1e-400 is near zero and accepted, while 1e400 falls through to the failure
    // below.
    if (res.ec == std::errc::result_out_of_range && std::isfinite(approx) && std::fabs(approx) < 1) {
      v = number_.front() == '-' ? -0.0 : 0.0;  // underflow reads as zero
    } else if (res.ec != std::errc() || !std::isfinite(v)) {
      // Saves the literal for Parse's message. Setting ec and returning false stops the parser, so
      // number_ is not used again after the move.
      tooLarge = std::move(number_);
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    number_.clear();
    add(Node::MakeDouble(v));
    return true;
  }
  bool on_bool(bool v, error_code&) {
    add(Node::MakeBool(v));
    return true;
  }
  bool on_null(error_code&) {
    add(Node());
    return true;
  }
  // Handler hooks the parser requires. Parse does not enable comments in its options, so a comment
  // in the input is a syntax error.
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  Node root;
  bool done = false;
  std::string tooLarge;  // the literal of a number beyond the range of a double

 private:
  // A container still being read: an array fills elements, while an object fills members and holds
  // the pending key.
  struct Frame {
    bool isObject;
    std::vector<Node> elements;
    std::vector<Node::Member> members;
    std::string key;
  };

  // The whole text of a string or key whose last piece is `s`.
  std::string take(string_view s) {
    std::string text;
    if (text_.empty()) {
      text.assign(s.data(), s.size());
    } else {
      text_.append(s.data(), s.size());
      text = std::move(text_);
      text_.clear();
    }
    // Runs on the joined text, because a multi-byte character split between two pieces would look
    // invalid in each piece alone.
    SanitizeUTF8(text);
    return text;
  }

  // Places a finished node. With no open container it is the document's root; inside an object it
  // is paired with the pending key, otherwise it is appended to the array.
  void add(Node&& n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else if (Frame& top = stack_.back(); top.isObject) {
      top.members.emplace_back(std::move(top.key), std::move(n));
      // A moved-from string has an unspecified value, so the key is cleared explicitly before the
      // next member.
      top.key.clear();
    } else {
      top.elements.push_back(std::move(n));
    }
  }

  std::vector<Frame> stack_;
  std::string text_;
  std::string number_;
};

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

bool OnlyWhitespace(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

}  // namespace

Result<Node> Parse(std::string_view text) {
  if (OnlyWhitespace(text)) return Error::New(std::string(kEndOfInput));
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  // Invalid UTF-8 is accepted and replaced with U+FFFD by the builder.
  options.allow_invalid_utf8 = true;
  try {
    boost::json::basic_parser<TreeBuilder> parser(options);
    boost::json::error_code ec;
    // Passing false says that no more input follows, so text that stops in mid-value yields
    // error::incomplete, while a number ending at the last byte, such as 12, is completed.
    const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    TreeBuilder& builder = parser.handler();
    // Success is judged by the builder having seen the document end, not by how much text was
    // consumed, which is why trailing text does no harm.
    if (!builder.done) {
      // Checked before the error codes: on_double also sets ec, and the generic message below
      // would hide which number was at fault.
      if (!builder.tooLarge.empty()) {
        return Error::New(fmt::format("number {} is out of range", builder.tooLarge));
      }
      if (ec == boost::json::error::incomplete) return Error::New(std::string(kEndOfInput));
      if (ec == boost::json::error::too_deep) {
        return Error::New(fmt::format("invalid JSON: nesting deeper than {} levels", kMaxDepth));
      }
      return Error::New(fmt::format("invalid JSON at offset {}: {}", used, ec ? ec.message() : "syntax error"));
    }
    // The builder lives inside the parser, so the tree is moved out before the parser is
    // destroyed.
    return std::move(builder.root);
  } catch (const std::bad_alloc&) {
    return Error::New("invalid JSON: out of memory");
  } catch (const std::exception& e) {
    return Error::New(fmt::format("invalid JSON: {}", e.what()));
  }
}

namespace {

char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  // Equal lengths are a precondition of the loop, which indexes b by a's size. Bytes outside A to
  // Z must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}

Error KindMismatch(const Node& node, std::string_view field, std::string_view type) {
  return Error::New(fmt::format("cannot decode {} into field \"{}\" of type {}", node.KindName(), field, type));
}

std::string NumberText(double value) {
  std::string text;
  AppendNumber(text, value);
  return text;
}

}  // namespace

// Two passes, so that an exact match later in the list beats a case-insensitive one earlier. With
// keys "status" and "Status", the key "Status" gives 1, while "STATUS" gives 0, the first that
// folds equal.
int MatchField(std::string_view key, const std::string_view* keys, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (keys[i] == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (EqualFoldASCII(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Error ReadString(const Node& node, std::string_view field, std::string& out) {
  if (node.IsNull()) return {};
  if (node.kind() != Node::Kind::String) return KindMismatch(node, field, "string");
  out = node.AsString();
  return {};
}

Error ReadInt(const Node& node, std::string_view field, std::int64_t& out) {
  switch (node.kind()) {
    case Node::Kind::Null: return {};
    case Node::Kind::Int: out = node.AsInt(); return {};
    case Node::Kind::Uint:
      return Error::New(fmt::format("cannot decode number {} into field \"{}\": out of range",
                                    NumberText(node.AsDouble()), field));
    case Node::Kind::Double: {
      const double v = node.AsDouble();
      // Beyond ±2^63 a whole number cannot be an integer field; below it, a number written
      // with a fraction or an exponent is refused even when its value is whole.
      if (v == std::trunc(v) && (v >= 9223372036854775808.0 || v < -9223372036854775808.0)) {
        return Error::New(fmt::format("cannot decode number {} into field \"{}\": out of range", NumberText(v), field));
      }
      // Reached by 1.5 and also by 2.0, which is whole but was written with a fraction; the
      // message shows the latter as 2.
      return Error::New(fmt::format("cannot decode number {} into field \"{}\" of type integer", NumberText(v), field));
    }
    default: return KindMismatch(node, field, "integer");
  }
}

Error ReadBool(const Node& node, std::string_view field, bool& out) {
  if (node.IsNull()) return {};
  if (node.kind() != Node::Kind::Bool) return KindMismatch(node, field, "boolean");
  out = node.AsBool();
  return {};
}

Error ReadStringList(const Node& node, std::string_view field, std::vector<std::string>& out) {
  if (node.IsNull()) return {};
  if (node.kind() != Node::Kind::Array) return KindMismatch(node, field, "list of strings");
  // Collects into a local list and assigns it only at the end, so a bad element leaves out as it
  // was. Null elements become empty strings, which keeps the positions of the others.
  std::vector<std::string> items;
  items.reserve(node.Elements().size());
  for (const Node& element : node.Elements()) {
    if (element.IsNull()) {
      items.emplace_back();
    } else if (element.kind() == Node::Kind::String) {
      items.push_back(element.AsString());
    } else {
      return KindMismatch(element, field, "string");
    }
  }
  out = std::move(items);
  return {};
}

Error ReadTime(const Node& node, std::string_view field, orvane::Time& out) {
  if (node.IsNull()) return {};
  if (node.kind() != Node::Kind::String) return KindMismatch(node, field, "time");
  auto parsed = ParseRFC3339(node.AsString());
  if (!parsed) return Error::New(fmt::format("field \"{}\": invalid RFC 3339 time \"{}\"", field, node.AsString()));
  out = *parsed;
  return {};
}

Error ReadTime(const Node& node, std::string_view field, std::optional<orvane::Time>& out) {
  // This check cannot be left to the call below: the other overload accepts null too, and out
  // would then be set to a default Time instead of staying as it was.
  if (node.IsNull()) return {};
  orvane::Time t;
  if (Error err = ReadTime(node, field, t)) return err;
  out = t;
  return {};
}

Error ReadObject(const Node& node, std::string_view field, boost::json::object& out) {
  if (node.IsNull()) return {};
  if (node.kind() != Node::Kind::Object) return KindMismatch(node, field, "object");
  try {
    // Entries already in out stay unless the node has the same key. Values are converted to the
    // free-form shape, so integers arrive as doubles.
    for (const auto& [key, value] : node.Members()) out.insert_or_assign(key, value.ToValue());
  } catch (const std::exception&) {
    return Error::New(fmt::format("field \"{}\": out of memory", field));
  }
  return {};
}

}  // namespace orvane::json
