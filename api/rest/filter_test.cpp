/*
 * Checks the query filter, the path cleaning and the path escaping against fixed inputs. The
 * filter and cleaning tests walk tables whose rows state an input and its full expected outcome,
 * so a new rule is mostly a new row.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "api/rest/handler.h"
#include "api/rest/path.h"

namespace orvane::rest {
namespace {

// Lets a table row state a list as one text: no items give "[]" and two empty items give "[|]",
// which keeps the two apart.
std::string joined(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += "|";
    out += items[i];
  }
  return out + "]";
}

struct FilterCase {
  std::string_view query;
  std::int64_t limit;
  std::int64_t offset;
  std::string_view types;
  std::string_view statuses;
  std::string_view recipients;
};

// Numbers are parsed after decoding. "limit=+4" turns into a blank and 4, which is no number and
// gives 0, while "offset=%2B12" turns into "+12" and gives 12. Keys are matched exactly, so "Type"
// and "types" add nothing.
constexpr FilterCase kFilterCases[] = {
    {"", 0, 0, "[]", "[]", "[]"},
    {"limit=10&offset=5", 10, 5, "[]", "[]", "[]"},
    {"limit=abc&offset=1.5", 0, 0, "[]", "[]", "[]"},
    {"limit=-5&offset=0", -5, 0, "[]", "[]", "[]"},
    {"limit=3&limit=7", 3, 0, "[]", "[]", "[]"},
    {"limit=&limit=7", 0, 0, "[]", "[]", "[]"},
    {"limit=+4&offset=-0", 0, 0, "[]", "[]", "[]"},
    {"limit=%2B-4&offset=--1", 0, 0, "[]", "[]", "[]"},
    {"limit=9223372036854775807&offset=-9223372036854775808", 9223372036854775807, INT64_MIN, "[]", "[]", "[]"},
    {"limit=9223372036854775808&offset=%2B12", 0, 12, "[]", "[]", "[]"},
    {"limit=%205&offset=5%20", 0, 0, "[]", "[]", "[]"},
    {"limit=%zz&limit=4", 4, 0, "[]", "[]", "[]"},
    {"type=email&type=slack", 0, 0, "[email|slack]", "[]", "[]"},
    {"type=email,slack", 0, 0, "[email,slack]", "[]", "[]"},
    {"type=&type", 0, 0, "[|]", "[]", "[]"},
    {"status=sent&status=failed&status=sent", 0, 0, "[]", "[sent|failed|sent]", "[]"},
    {"recipients=a&recipient=a%40b.c&recipient=x+y%2By", 0, 0, "[]", "[]", "[a@b.c|x y+y]"},
    {"&&type=a&&Type=b&types=c&", 0, 0, "[a]", "[]", "[]"},
    {"ty%70e=a%3Db=c", 0, 0, "[a=b=c]", "[]", "[]"},
    {"type=%E2%9C%93&status=%", 0, 0, "[\u2713]", "[]", "[]"},
};

TEST(ParseNotificationFilter, ReadsTheQueryString) {
  for (const auto& c : kFilterCases) {
    SCOPED_TRACE(c.query);
    const auto f = parseNotificationFilter(c.query);
    EXPECT_EQ(f.Limit, c.limit);
    EXPECT_EQ(f.Offset, c.offset);
    EXPECT_EQ(joined(f.Types), c.types);
    EXPECT_EQ(joined(f.Statuses), c.statuses);
    EXPECT_EQ(joined(f.Recipients), c.recipients);
    // No query key sets these fields, so they must stay empty in every row.
    EXPECT_TRUE(f.IDs.empty());
    EXPECT_FALSE(f.CreatedAfter);
    EXPECT_FALSE(f.CreatedBefore);
  }
}

TEST(ParseNotificationFilter, TakesTheQueryOfTheRequestTarget) {
  http::Request r;
  // Only the first "?" starts the query; the second one belongs to the value of "type".
  r.target = "/api/v1/notifications?limit=2&type=a?b";
  const auto f = parseNotificationFilter(r);
  EXPECT_EQ(f.Limit, 2);
  EXPECT_EQ(joined(f.Types), "[a?b]");
  r.target = "/api/v1/notifications";
  EXPECT_EQ(parseNotificationFilter(r).Limit, 0);
}

struct CleanCase {
  std::string_view path;
  std::string_view clean;
};

// In "/a/b/../../../c" the first two ".." remove b and a, the third has nothing left to remove,
// and c gives "/c". "/a/./b/." ends in a dot rather than a slash, so no trailing slash is kept.
// Three dots are an ordinary name.
constexpr CleanCase kCleanCases[] = {
    {"/", "/"},
    {"/health", "/health"},
    {"/health/", "/health/"},
    {"//health", "/health"},
    {"/a//b///c/", "/a/b/c/"},
    {"/a/./b/.", "/a/b"},
    {"/a/b/../c", "/a/c"},
    {"/a/b/../../../c", "/c"},
    {"/..", "/"},
    {"/a/..", "/"},
    {"/a/../", "/"},
    {"//", "/"},
    {"", "/"},
    {"health", "/health"},
    {"/a/.../b", "/a/.../b"},
};

TEST(CleanPath, ResolvesSlashesAndDotSegments) {
  for (const auto& c : kCleanCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(cleanPath(c.path), c.clean);
    // Ties the two functions together: a path is canonical exactly when cleaning leaves it
    // unchanged.
    EXPECT_EQ(isCanonicalPath(c.path), c.path == c.clean);
  }
}

TEST(EscapePath, KeepsPathCharactersAndEscapesTheRest) {
  EXPECT_EQ(escapePath("/a-b_c.d~e/$&+,:;=@"), "/a-b_c.d~e/$&+,:;=@");
  // The check mark is three UTF-8 bytes, and each is escaped on its own.
  EXPECT_EQ(escapePath("/a b?c%d#\xe2\x9c\x93"), "/a%20b%3Fc%25d%23%E2%9C%93");
}

}  // namespace
}  // namespace orvane::rest
