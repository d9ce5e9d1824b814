/*
 * Checks the writer by comparing its output byte for byte with literals. Tables drive AppendString
 * and AppendNumber on their own, with inputs on both sides of the limits where the form changes.
 * The remaining tests take a Writer with an empty string through a few calls and check error() as
 * well as the text, since a failed write still leaves text behind.
 */
#include "internal/platform/json/writer.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>
#include <string_view>

namespace orvane::json {
namespace {

// `want` includes the outer quotes in the first table below, but not in the second.
struct StringCase {
  std::string_view input;
  std::string_view want;
};

TEST(AppendStringTest, EscapesExactly) {
  // The input that starts with \x00 states its length, since a view of a bare literal would end at
  // the first NUL. The one with \xa8 before b is split in two because b is a hex digit and would
  // be read as part of the escape.
  static constexpr StringCase kCases[] = {
      {"", R"("")"},
      {"plain text 123", R"("plain text 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8" "b\xe2\x80\xa9", R"("a\u2028b\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"\xff", R"("\ufffd")"},
      {"x\x80y", R"("x\ufffdy")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},              // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},    // overlong, three bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},    // UTF-16 surrogate in UTF-8
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xf5\x80", R"("\ufffd\ufffd")"},
      {"ab\xe2\x82", R"("ab\ufffd\ufffd")"},          // cut short at the end
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},           // U+D7FF, just below the surrogates
      {"\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},   // U+10FFFF
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.input);
    std::string out = "prefix";
    AppendString(out, c.input);
    EXPECT_EQ(out, "prefix" + std::string(c.want));
  }
}

TEST(AppendStringTest, FindsSpecialBytesAtEveryPositionOfLongRuns) {
  // Some harmless entries are direct neighbours of special ones: '=' follows '<', and the
  // apostrophe follows '&'. Space and \x7f are the two ends of the plain range.
  static constexpr StringCase kSpecials[] = {
      {"\"", R"(\")"}, {"\\", R"(\\)"}, {"<", R"(\u003c)"}, {">", R"(\u003e)"}, {"&", R"(\u0026)"},
      {"\x1f", R"(\u001f)"}, {"\n", R"(\n)"}, {"\xff", R"(\ufffd)"}, {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa8", R"(\u2028)"}, {" ", " "}, {"\x7f", "\x7f"}, {"~", "~"}, {"=", "="}, {"$", "$"}, {"'", "'"},
  };
  for (const auto& special : kSpecials) {
    // Seventeen filler bytes cover the eight-byte steps as well as the byte-by-byte tail. With a
    // quote at 9, the first word is skipped whole, the next one is refused, and byte 8 is passed
    // singly before the quote is escaped.
    for (std::size_t pos = 0; pos <= 17; ++pos) {
      SCOPED_TRACE(testing::Message() << special.want << " at " << pos);
      const std::string before(pos, 'a'), after(17 - pos, 'b');
      std::string out;
      AppendString(out, before + std::string(special.input) + after);
      EXPECT_EQ(out, "\"" + before + std::string(special.want) + after + "\"");
    }
  }
}

struct NumberCase {
  double value;
  std::string_view want;
};

TEST(AppendNumberTest, WritesECMAScriptForm) {
  // 1e20 and 1e21, and 1e-6 and 1e-7, lie on either side of the switch to exponent form.
  // 9007199254740992 is 2^53, the first whole number that misses the integer shortcut.
  static constexpr NumberCase kCases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123.456, "123.456"},
      {9007199254740992.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.2345e21, "1.2345e+21"},
      {-1e21, "-1e+21"},
      {1e300, "1e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000123, "0.000123"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {5e-324, "5e-324"},
      {100, "100"},
      {1234.5e10, "12345000000000"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    std::string out;
    ASSERT_TRUE(AppendNumber(out, c.value));
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendNumberTest, RefusesNonFinite) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    // The filler shows that not even a sign is appended for -infinity.
    std::string out = "x";
    EXPECT_FALSE(AppendNumber(out, v));
    EXPECT_EQ(out, "x");
  }
}

TEST(WriterTest, SeparatesMembersAndElements) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("a");
  // The lowest int64 is written as a difference because 9223372036854775808 alone doesn't fit the
  // type.
  w.Int(-9223372036854775807 - 1);
  w.Key("b");
  w.BeginArray();
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("s");
  w.Double(2.5);
  w.EndArray();
  w.Key("c");
  w.StringList({});
  w.Key("d");
  w.StringList({"x", "y"});
  w.Key("<");
  w.Bool(false);
  w.EndObject();
  EXPECT_FALSE(w.error());
  EXPECT_EQ(out, R"({"a":-9223372036854775808,"b":[true,null,{},[],"s",2.5],"c":[],"d":["x","y"],"\u003c":false})");
}

TEST(WriterTest, NonFiniteDoubleFails) {
  std::string out;
  Writer w(out);
  w.Double(std::numeric_limits<double>::infinity());
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error().Message(), "unsupported value: +Inf");
}

TEST(WriterTest, TimeWritesRFC3339AndRecordsFailure) {
  std::string out;
  Writer w(out);
  w.BeginArray();
  w.Time(orvane::Time());
  // The instant is 15:04:05 UTC; the offset of -7 hours moves it to 08:04:05, and the fraction
  // loses its trailing zeros.
  w.Time(orvane::Time::FromUnix(1136214245, 120000000, -7 * 3600));
  w.EndArray();
  EXPECT_FALSE(w.error());
  EXPECT_EQ(out, R"(["0001-01-01T00:00:00Z","2006-01-02T08:04:05.12-07:00"])");

  std::string bad;
  Writer wb(bad);
  wb.Time(orvane::Time::FromUnix(253402300800, 0));  // year 10000
  EXPECT_TRUE(wb.error());
}

TEST(WriterTest, ValueSortsKeysAndWritesNumbersAsDoubles) {
  const auto value = boost::json::parse(
      R"({"zeta":1,"alpha":{"b":[1.5,-0.0,1e21,null,true],"a":"<x>"},"big":9007199254740993,)"
      R"("huge":18446744073709551615,"\u00e9":0,"Z":2})");
  std::string out;
  Writer w(out);
  w.Value(value);
  EXPECT_FALSE(w.error());
  EXPECT_EQ(out, "{\"Z\":2,\"alpha\":{\"a\":\"\\u003cx\\u003e\",\"b\":[1.5,0,1e+21,null,true]},"
                 "\"big\":9007199254740992,\"huge\":18446744073709552000,\"zeta\":1,\"\xc3\xa9\":0}");
}

}  // namespace
}  // namespace orvane::json
