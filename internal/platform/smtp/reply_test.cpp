/*
 * Runs ParseReply over a table of complete, partial and malformed inputs, then tries its two size
 * limits at their exact edges and checks the text form of a reply.
 */
#include "internal/platform/smtp/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::smtp {
namespace {

using Status = ReplyParse::Status;

struct Case {
  const char* name;
  std::string_view input;
  Status status;
  int code;
  std::string_view text;  // lines joined by "\n"
  std::size_t consumed;
};

// In Complete cases consumed counts line ends too: the multi-line case is 10 + 16 + 14 = 40 bytes.
// In the other cases code, text and consumed are not compared.
constexpr Case kCases[] = {
    {"single line", "250 ok\r\n", Status::Complete, 250, "ok", 8},
    {"bare LF", "220 ready\n", Status::Complete, 220, "ready", 10},
    {"code only", "250\r\n", Status::Complete, 250, "", 5},
    {"multi-line", "250-host\r\n250-AUTH PLAIN\r\n250 8BITMIME\r\n", Status::Complete, 250,
     "host\nAUTH PLAIN\n8BITMIME", 40},
    {"empty continuation", "250-\r\n250 x\r\n", Status::Complete, 250, "\nx", 13},
    {"stops after the reply", "354 go\r\n250 next\r\n", Status::Complete, 354, "go", 8},
    {"nothing yet", "", Status::Incomplete, 0, "", 0},
    {"partial line", "250 o", Status::Incomplete, 0, "", 0},
    {"continuation without final line", "250-a\r\n250-b\r\n", Status::Incomplete, 0, "", 0},
    {"no code", "hello\r\n", Status::Malformed, 0, "", 0},
    {"short code", "25\r\n", Status::Malformed, 0, "", 0},
    {"class 6", "650 x\r\n", Status::Malformed, 0, "", 0},
    {"bad separator", "250_x\r\n", Status::Malformed, 0, "", 0},
    {"code changes", "250-a\r\n251 b\r\n", Status::Malformed, 0, "", 0},
};

TEST(ParseReply, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ReplyParse parse = ParseReply(c.input);
    // A wrong status ends the whole test here, because the checks below depend on the expected
    // status.
    ASSERT_EQ(parse.status, c.status) << parse.error.Message();
    if (c.status == Status::Complete) {
      EXPECT_EQ(parse.reply.code, c.code);
      EXPECT_EQ(parse.reply.Text(), c.text);
      EXPECT_EQ(parse.consumed, c.consumed);
    }
    if (c.status == Status::Malformed) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix
      // check.
      EXPECT_EQ(parse.error.Message().rfind("smtp: malformed reply", 0), 0u);
    }
  }
}

TEST(ParseReply, BoundsLineLengthAndLineCount) {
  // The code and space take 4 characters, which makes the line exactly 4096 long without its line
  // end.
  const std::string longest = "250 " + std::string(kMaxReplyLineLength - 4, 'a');
  EXPECT_EQ(ParseReply(longest + "\r\n").status, Status::Complete);
  EXPECT_EQ(ParseReply(longest + "a\r\n").status, Status::Malformed);
  // An unterminated line is refused as soon as it is too long, without waiting for its end.
  EXPECT_EQ(ParseReply(longest + "aa").status, Status::Malformed);

  std::string many;
  // Counting from 1 gives 99 continuation lines, so "250 x" is the 100th line in the first check
  // and the 101st in the second.
  for (std::size_t i = 1; i < kMaxReplyLines; ++i) many += "250-x\r\n";
  EXPECT_EQ(ParseReply(many + "250 x\r\n").status, Status::Complete);
  EXPECT_EQ(ParseReply(many + "250-x\r\n250 x\r\n").status, Status::Malformed);
}

TEST(Reply, DescribeGivesCodeAndText) {
  EXPECT_EQ((Reply{550, {"5.1.1 no such user"}}.Describe()), "550 5.1.1 no such user");
  // With no lines, no space follows the code.
  EXPECT_EQ((Reply{421, {}}.Describe()), "421");
}

}  // namespace
}  // namespace orvane::smtp
