/*
 * Checks the outgoing form of a message against a table of exact byte strings, covering line ends,
 * leading dots and the end marker.
 */
#include "internal/platform/smtp/dot_stuffing.h"

#include <gtest/gtest.h>

namespace orvane::smtp {
namespace {

struct Case {
  const char* name;
  std::string_view message;
  std::string_view sent;
};

constexpr Case kCases[] = {
    {"empty", "", ".\r\n"},
    {"no final line end", "hi", "hi\r\n.\r\n"},
    {"final CR LF kept", "hi\r\n", "hi\r\n.\r\n"},
    {"bare LF becomes CR LF", "a\nb\n", "a\r\nb\r\n.\r\n"},
    {"bare CR becomes CR LF", "a\rb", "a\r\nb\r\n.\r\n"},
    {"leading dot doubled", ".hidden\r\n..two", "..hidden\r\n...two\r\n.\r\n"},
    {"dot inside a line kept", "a.b", "a.b\r\n.\r\n"},
    {"lone dot line cannot end the data", "x\r\n.\r\ny", "x\r\n..\r\ny\r\n.\r\n"},
    {"smuggling through bare line ends", "x\n.\r\nMAIL FROM:<e>\r.\r", "x\r\n..\r\nMAIL FROM:<e>\r\n..\r\n.\r\n"},
};

TEST(AppendDataBlock, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A non-empty start shows that earlier content is kept and that the message is still treated
    // as beginning a line.
    std::string out = "DATA\r\n";
    AppendDataBlock(out, c.message);
    EXPECT_EQ(out, "DATA\r\n" + std::string(c.sent));
  }
}

}  // namespace
}  // namespace orvane::smtp
