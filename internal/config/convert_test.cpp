/*
 * Checks the lenient conversions with tables of scalars and a few parsed YAML snippets. Each table
 * row is built into a node directly, with its `plain` flag saying whether the text may be read as
 * a number or boolean or has to stay text. The same characters can thus appear in both forms with
 * different results.
 */
#include "internal/config/convert.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::config {
namespace {

struct IntegerCase {
  std::string_view text;
  bool plain;
  bool ok;
  // Compared only when `ok` is true; failing rows hold a 0 that is not looked at.
  std::int64_t value;
};

// Rows with `plain` false exercise ParseInteger, including both ends of the 64-bit range and the
// first value past it. Plain rows go through type resolution first, so "1.9" is truncated to 1 and
// "1e300" fails the range check.
constexpr IntegerCase kIntegerCases[] = {
    {"", false, true, 0},
    {"42", false, true, 42},
    {"+42", false, true, 42},
    {"-42", false, true, -42},
    {"0x1F", false, true, 31},
    {"0X1f", false, true, 31},
    {"0o17", false, true, 15},
    {"017", false, true, 15},
    {"0b101", false, true, 5},
    {"-0x10", false, true, -16},
    {"0", false, true, 0},
    {"9223372036854775807", false, true, std::numeric_limits<std::int64_t>::max()},
    {"-9223372036854775808", false, true, std::numeric_limits<std::int64_t>::min()},
    {"9223372036854775808", false, false, 0},
    {"08", false, false, 0},
    {"0x", false, false, 0},
    {"0b2", false, false, 0},
    {"1.5", false, false, 0},  // text is not truncated, only numbers are
    {" 1", false, false, 0},
    {"abc", false, false, 0},
    {"1.9", true, true, 1},
    {"-1.9", true, true, -1},
    {"1e3", true, true, 1000},
    {"true", true, true, 1},
    {"False", true, true, 0},
    {"1e300", true, false, 0},
    {".nan", true, false, 0},
    {"true", false, false, 0},  // quoted: text, and not integer text
};

TEST(Convert, Integers) {
  for (const IntegerCase& c : kIntegerCases) {
    // Names the row in the failure output, as all rows share the same assertions.
    SCOPED_TRACE(std::string(c.text) + (c.plain ? " (plain)" : " (text)"));
    const auto value = DecodeInteger(YamlNode::Scalar(std::string(c.text), c.plain));
    // Has to stop the test on a mismatch, because the value is dereferenced below.
    ASSERT_EQ(value.ok(), c.ok) << value.error().Message();
    if (c.ok) {
      EXPECT_EQ(*value, c.value);
    }
  }
}

struct BoolCase {
  std::string_view text;
  bool plain;
  bool ok;
  bool value;
};

// Text has to match one of the accepted spellings exactly, so "tRUE" and "yes" fail. Plain numbers
// are compared with zero instead, which is why "2" is true and "0x0" false; "on" resolves to
// neither and fails as text.
constexpr BoolCase kBoolCases[] = {
    {"1", false, true, true},      {"t", false, true, true},     {"T", false, true, true},
    {"TRUE", false, true, true},   {"true", false, true, true},  {"True", false, true, true},
    {"0", false, true, false},     {"f", false, true, false},    {"F", false, true, false},
    {"FALSE", false, true, false}, {"false", false, true, false}, {"False", false, true, false},
    {"", false, true, false},      {"yes", false, false, false}, {"tRUE", false, false, false},
    {"2", true, true, true},       {"0.0", true, true, false},   {"0x0", true, true, false},
    {"on", true, false, false},
};

TEST(Convert, Booleans) {
  for (const BoolCase& c : kBoolCases) {
    SCOPED_TRACE(std::string(c.text) + (c.plain ? " (plain)" : " (text)"));
    const auto value = DecodeBool(YamlNode::Scalar(std::string(c.text), c.plain));
    ASSERT_EQ(value.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*value, c.value);
    }
  }
}

TEST(Convert, TextFromNumbersIsDecimal) {
  // The plain form is read as an integer and written back as 16, while the quoted form below keeps
  // its characters.
  EXPECT_EQ(*DecodeText(YamlNode::Scalar("0x10", true)), "16");
  EXPECT_EQ(*DecodeText(YamlNode::Scalar("0x10", false)), "0x10");
  EXPECT_EQ(*DecodeText(YamlNode::Scalar("2.50", true)), "2.5");
  EXPECT_EQ(*DecodeText(YamlNode::Scalar("1e3", true)), "1000");
  EXPECT_EQ(*DecodeText(YamlNode::Scalar("TRUE", true)), "true");
  EXPECT_EQ(*DecodeText(YamlNode::Scalar("a,b", true)), "a,b");
}

TEST(Convert, TextLists) {
  using List = std::vector<std::string>;
  // The empty part between two commas is kept as an element.
  EXPECT_EQ(*DecodeTextList(YamlNode::Scalar("a,b,,c", false)), (List{"a", "b", "", "c"}));
  EXPECT_EQ(*DecodeTextList(YamlNode::Scalar("", false)), List{});
  EXPECT_EQ(*DecodeTextList(YamlNode::Scalar("7", true)), List{"7"});
  auto sequence = ParseYaml("k: [x, 2, 'y,z']");
  ASSERT_TRUE(sequence.ok());
  // Elements are taken whole: 2 turns into text, and the quoted "y,z" is not split.
  EXPECT_EQ(*DecodeTextList(*sequence->Find("k")), (List{"x", "2", "y,z"}));
  auto nested = ParseYaml("k: [[x]]");
  // The message comes from the element that failed, not from the list, and names no key because
  // the caller adds it.
  EXPECT_EQ(DecodeTextList(*nested->Find("k")).error().Message(),
            "expected a text, got a sequence");
}

}  // namespace
}  // namespace orvane::config
