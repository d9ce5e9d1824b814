/*
 * Exercises Parse, MatchField and the Read functions, mostly through tables of input and expected
 * result, with SCOPED_TRACE naming the failing input. Whole-value checks go through Rewrite, which
 * parses, converts with ToValue and prints with Writer, so they depend on the writer's format as
 * well. The field reader tests obtain their nodes from ParseOrDie and compare complete error
 * messages, so a change of wording in the reader must be repeated here.
 */
#include "internal/platform/json/reader.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "internal/platform/json/writer.h"

namespace orvane::json {
namespace {

// Returns a parse failure as text instead of asserting, so a comparison that fails shows the
// parser's message.
std::string Rewrite(std::string_view text) {
  auto node = Parse(text);
  if (!node) return "error: " + node.error().Message();
  std::string out;
  Writer w(out);
  w.Value(node->ToValue());
  return out;
}

TEST(ParseTest, KeepsMembersInOrderWithDuplicates) {
  auto node = Parse(R"({"b":1,"a":[true,null,"x"],"b":-2.5})");
  ASSERT_TRUE(node) << node.error().Message();
  ASSERT_EQ(node->kind(), Node::Kind::Object);
  const auto& members = node->Members();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].first, "b");
  EXPECT_EQ(members[0].second.kind(), Node::Kind::Int);
  EXPECT_EQ(members[1].first, "a");
  ASSERT_EQ(members[1].second.Elements().size(), 3u);
  EXPECT_TRUE(members[1].second.Elements()[0].AsBool());
  EXPECT_TRUE(members[1].second.Elements()[1].IsNull());
  EXPECT_EQ(members[1].second.Elements()[2].AsString(), "x");
  EXPECT_EQ(members[2].second.kind(), Node::Kind::Double);
  EXPECT_EQ(members[2].second.AsDouble(), -2.5);
  // In the free-form value the later duplicate wins.
  EXPECT_EQ(Rewrite(R"({"b":1,"a":2,"b":3})"), R"({"a":2,"b":3})");
}

TEST(ParseTest, NumberKinds) {
  struct Case {
    std::string_view text;
    Node::Kind kind;
  };
  // The rows sit on the borders between kinds: 2^63 - 1 is the last Int, 2^63 the first Uint and
  // 2^64 - 1 the last. A longer integer becomes a Double even without a fraction, and 1.0 is a
  // Double although its value is whole.
  static constexpr Case kCases[] = {
      {"0", Node::Kind::Int},
      {"-9223372036854775808", Node::Kind::Int},
      {"9223372036854775807", Node::Kind::Int},
      {"9223372036854775808", Node::Kind::Uint},
      {"18446744073709551615", Node::Kind::Uint},
      {"1.0", Node::Kind::Double},
      {"1e2", Node::Kind::Double},
      {"99999999999999999999999", Node::Kind::Double},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto node = Parse(c.text);
    ASSERT_TRUE(node) << node.error().Message();
    EXPECT_EQ(node->kind(), c.kind);
  }
}

TEST(ParseTest, DoublesAreCorrectlyRounded) {
  struct Case {
    std::string_view text;
    double want;
  };
  // The first two literals lie one unit in the last place apart (...06d and ...06c), so an
  // approximate conversion would mix them up. 2.2250738585072011e-308 checks the largest
  // subnormal. For -1e-400 only the magnitude is tested, since -0.0 compares equal to 0.0.
  static constexpr Case kCases[] = {
      {"123456789012345678901234", 0x1.a249b1f10a06dp+76},
      {"1.2345678901234567e+23", 0x1.a249b1f10a06cp+76},
      {"0.1", 0.1},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      {"1e-400", 0.0},
      {"-1e-400", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto node = Parse(c.text);
    ASSERT_TRUE(node) << node.error().Message();
    EXPECT_EQ(node->AsDouble(), c.want);
  }
  EXPECT_EQ(Rewrite("[123456789012345678901234,1e-400]"), "[1.2345678901234569e+23,0]");
}

TEST(ParseTest, ReadsOneValueAndIgnoresTrailingText) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // What follows the value varies from garbage and a second document to a stray bracket or comma.
  // The first value must come back intact and without an error.
  static constexpr Case kCases[] = {
      {R"({"a":1} garbage)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"[1,2]]", "[1,2]"},
      {" 12 34", "12"},
      {"null,", "null"},
      {"\"s\"x", "\"s\""},
      {"true false", "true"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Rewrite(c.text), c.want);
  }
}

TEST(ParseTest, RejectsMalformedInput) {
  struct Case {
    std::string_view text;
    std::string_view want;  // the message, or a prefix ending in '*'
  };
  // Two families are kept apart: text that merely stops too early gives the end-of-input message,
  // while text that no continuation could repair gives an offset. The numbers show that the
  // message quotes the literal as written, sign included.
  static constexpr Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {"  \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"({"a":"unterminated)", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"tru", "unexpected end of JSON input"},
      {"{a:1}", "invalid JSON at offset *"},
      {"[1,]", "invalid JSON at offset *"},
      {"[01]", "invalid JSON at offset *"},
      {"-", "unexpected end of JSON input"},
      {"NaN", "invalid JSON at offset *"},
      {"// comment\n1", "invalid JSON at offset *"},
      {"1e400", "number 1e400 is out of range"},
      {"[-1e400]", "number -1e400 is out of range"},
      {"1.8e308", "number 1.8e308 is out of range"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto node = Parse(c.text);
    ASSERT_FALSE(node);
    const std::string& msg = node.error().Message();
    // The star stands for the offset and the library's own wording, which are not pinned down.
    // Both sides are cut to the length of want without its star.
    if (c.want.back() == '*') {
      EXPECT_EQ(msg.substr(0, c.want.size() - 1), c.want.substr(0, c.want.size() - 1)) << msg;
    } else {
      EXPECT_EQ(msg, c.want);
    }
  }
}

TEST(ParseTest, BoundsNestingDepth) {
  // Exactly kMaxDepth nested arrays must still pass, which fixes the limit as inclusive.
  const std::string ok = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(Parse(ok)) << Parse(ok).error().Message();
  for (std::string_view open : {"[", "{\"a\":"}) {
    std::string deep;
    // The containers are never closed, so the depth error has to come before the end of the text
    // is reached; otherwise the message would be the end-of-input one.
    for (int i = 0; i < 100000; ++i) deep += open;
    auto node = Parse(deep);
    ASSERT_FALSE(node);
    EXPECT_EQ(node.error().Message(), "invalid JSON: nesting deeper than 512 levels");
  }
}

TEST(ParseTest, ReplacesInvalidUTF8AndDecodesEscapes) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  // One replacement is expected per bad byte, not per broken sequence: the overlong C0 AF gives
  // two, the encoded surrogate ED A0 80 three and the truncated E2 82 two. The last row joins the
  // escaped pair d83d, de00 into one four-byte character.
  static constexpr Case kCases[] = {
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {R"("\u00e9\ud83d\ude00\n\"\\\/")", "\xc3\xa9\xf0\x9f\x98\x80\n\"\\/"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto node = Parse(c.text);
    ASSERT_TRUE(node) << node.error().Message();
    EXPECT_EQ(node->AsString(), c.want);
  }
  // Keys take the same cleaning path as string values.
  auto keyed = Parse("{\"k\xff\":1}");
  ASSERT_TRUE(keyed);
  EXPECT_EQ(keyed->Members()[0].first, "k\xef\xbf\xbd");
}

TEST(ParseTest, HandlesLargeStrings) {
  // Ten MiB in one string checks that no size limit applies; the same text without its closing
  // quote must still fail.
  const std::string big(10 * 1024 * 1024, 'x');
  auto node = Parse("[\"" + big + "\"]");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->Elements()[0].AsString().size(), big.size());
  EXPECT_FALSE(Parse("\"" + big));
}

TEST(MatchFieldTest, PrefersExactThenIgnoresASCIICase) {
  // Two keys differ only in case, so the exact pass and the order of the folding pass can be told
  // apart. The key with a non-ASCII letter takes seven bytes and fails on length alone.
  static constexpr std::array<std::string_view, 3> kKeys = {"status", "Status", "max_retries"};
  EXPECT_EQ(MatchField("status", kKeys), 0);
  EXPECT_EQ(MatchField("Status", kKeys), 1);
  EXPECT_EQ(MatchField("STATUS", kKeys), 0);
  EXPECT_EQ(MatchField("Max_Retries", kKeys), 2);
  EXPECT_EQ(MatchField("maxretries", kKeys), -1);
  EXPECT_EQ(MatchField("st\xc3\xa4tus", kKeys), -1);
  EXPECT_EQ(MatchField("", kKeys), -1);
}

// Despite its name it does not abort: a parse failure is recorded and a null node returned, which
// the readers accept without changing their output.
Node ParseOrDie(std::string_view text) {
  auto node = Parse(text);
  EXPECT_TRUE(node) << text;
  return node ? std::move(node).value() : Node();
}

TEST(ReadTest, IntAcceptsOnlyIntegerLiteralsInRange) {
  struct Case {
    std::string_view text;
    std::int64_t want;
    std::string_view error;
  };
  // The minimum is written as -9223372036854775807 - 1 because 9223372036854775808 does not fit a
  // signed 64-bit literal. That same number as input is printed as 9223372036854776000, since the
  // message goes through a double.
  static constexpr Case kCases[] = {
      {"7", 7, ""},
      {"-9223372036854775808", -9223372036854775807 - 1, ""},
      {"null", 42, ""},
      {"1.5", 42, R"(cannot decode number 1.5 into field "priority" of type integer)"},
      {"2.0", 42, R"(cannot decode number 2 into field "priority" of type integer)"},
      {"1e+30", 42, R"(cannot decode number 1e+30 into field "priority": out of range)"},
      {"9223372036854775808", 42, R"(cannot decode number 9223372036854776000 into field "priority": out of range)"},
      {"\"3\"", 42, R"(cannot decode string into field "priority" of type integer)"},
      {"true", 42, R"(cannot decode bool into field "priority" of type integer)"},
      {"[]", 42, R"(cannot decode array into field "priority" of type integer)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    // Starting from 42 shows that null and every failure leave the output alone, as those rows
    // expect 42 again.
    std::int64_t out = 42;
    const Error err = ReadInt(ParseOrDie(c.text), "priority", out);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ReadTest, StringBoolAndList) {
  std::string s = "keep";
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the read
  // succeeded.
  EXPECT_FALSE(ReadString(ParseOrDie("null"), "subject", s));
  EXPECT_EQ(s, "keep");
  EXPECT_FALSE(ReadString(ParseOrDie(R"("x")"), "subject", s));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(ReadString(ParseOrDie("{}"), "subject", s).Message(),
            R"(cannot decode object into field "subject" of type string)");

  bool b = false;
  EXPECT_FALSE(ReadBool(ParseOrDie("true"), "success", b));
  EXPECT_TRUE(b);
  EXPECT_EQ(ReadBool(ParseOrDie("1"), "success", b).Message(),
            R"(cannot decode number into field "success" of type boolean)");

  std::vector<std::string> list = {"old"};
  EXPECT_FALSE(ReadStringList(ParseOrDie("null"), "recipients", list));
  EXPECT_EQ(list, std::vector<std::string>{"old"});
  EXPECT_FALSE(ReadStringList(ParseOrDie(R"(["a",null,"b"])"), "recipients", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(ReadStringList(ParseOrDie(R"(["a",1])"), "recipients", list).Message(),
            R"(cannot decode number into field "recipients" of type string)");
  EXPECT_EQ(ReadStringList(ParseOrDie(R"("a")"), "recipients", list).Message(),
            R"(cannot decode string into field "recipients" of type list of strings)");
  // The failed read of ["a",1] had already accepted "a", yet the list still holds the earlier
  // result.
  EXPECT_EQ(list, (std::vector<std::string>{"a", "", "b"}));
}

TEST(ReadTest, TimeParsesRFC3339) {
  std::optional<orvane::Time> t;
  EXPECT_FALSE(ReadTime(ParseOrDie("null"), "scheduled_for", t));
  EXPECT_FALSE(t.has_value());
  EXPECT_FALSE(ReadTime(ParseOrDie(R"("2006-01-02T15:04:05.5+02:00")"), "scheduled_for", t));
  ASSERT_TRUE(t.has_value());
  // 15:04:05 at +02:00 is 13:04:05 UTC, which is 1136207045; the .5 becomes 500000000 nanoseconds
  // and the offset is kept as 7200 seconds.
  EXPECT_EQ(t->UnixSeconds(), 1136207045);
  EXPECT_EQ(t->Nanos(), 500000000);
  EXPECT_EQ(t->OffsetSeconds(), 7200);
  EXPECT_EQ(ReadTime(ParseOrDie(R"("abc")"), "scheduled_for", t).Message(),
            R"(field "scheduled_for": invalid RFC 3339 time "abc")");
  orvane::Time plain;
  EXPECT_EQ(ReadTime(ParseOrDie("5"), "created_at", plain).Message(),
            R"(cannot decode number into field "created_at" of type time)");
}

TEST(ReadTest, ObjectMergesWithLaterEntriesWinning) {
  boost::json::object out;
  out["keep"] = 1;
  out["a"] = "old";
  // Covers each merge case at once: "keep" is only in the target, "a" is in both, and the nested
  // "x" is repeated within the input, where 2 must win.
  EXPECT_FALSE(ReadObject(ParseOrDie(R"({"a":"new","n":7,"o":{"x":1,"x":2},"l":[1,"s"]})"), "metadata", out));
  std::string text;
  Writer w(text);
  w.Object(out);
  EXPECT_EQ(text, R"({"a":"new","keep":1,"l":[1,"s"],"n":7,"o":{"x":2}})");
  // The printed 7 looks like an integer, so the stored type is checked separately.
  EXPECT_TRUE(out.at("n").is_double());
  EXPECT_EQ(ReadObject(ParseOrDie("[]"), "metadata", out).Message(),
            R"(cannot decode array into field "metadata" of type object)");
}

}  // namespace
}  // namespace orvane::json
