/*
 * Checks ParseYaml and the tree it returns: key casing, the plain flag, duplicate keys, aliases,
 * empty input and the limits on size and nesting. Each test parses a short literal or generated
 * text and inspects the result through Find, or compares the error message.
 */
#include "internal/config/yaml_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::config {
namespace {

TEST(YamlTree, KeysAreLowerCasedAtEveryDepth) {
  const auto tree = ParseYaml("A:\n  B: [ {C: 1} ]\n  'Quoted Key': x\n");
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  const YamlNode* b = tree->Find("a")->Find("b");
  ASSERT_NE(b, nullptr);
  EXPECT_NE(b->children.at(0).Find("c"), nullptr);
  EXPECT_NE(tree->Find("a")->Find("quoted key"), nullptr);
}

TEST(YamlTree, ScalarsKeepWhetherTheyWerePlain) {
  // Covers each way to write the value: plain, quoted, tagged as string, tagged as integer, left
  // out, and the explicit null "~".
  const auto tree = ParseYaml("a: 1\nb: '1'\nc: !!str 1\nd: !!int 1\ne:\nf: ~\n");
  ASSERT_TRUE(tree.ok());
  EXPECT_TRUE(tree->Find("a")->plain);
  EXPECT_FALSE(tree->Find("b")->plain);
  EXPECT_FALSE(tree->Find("c")->plain);
  EXPECT_TRUE(tree->Find("d")->plain);
  EXPECT_EQ(tree->Find("e")->kind, YamlNode::Kind::Null);
  EXPECT_EQ(tree->Find("f")->kind, YamlNode::Kind::Null);
}

TEST(YamlTree, LaterDuplicateWins) {
  // Both spellings lower to "port" and both entries stay in the tree; Find searches from the end
  // and so returns 2.
  const auto tree = ParseYaml("Port: 1\nport: 2\n");
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree->Find("port")->text, "2");
}

TEST(YamlTree, AliasesAreCopied) {
  const auto tree = ParseYaml("base: &b {host: h}\nother: *b\n");
  ASSERT_TRUE(tree.ok()) << tree.error().Message();
  EXPECT_EQ(tree->Find("other")->Find("host")->text, "h");
}

TEST(YamlTree, EmptyDocumentIsNull) {
  for (const char* text : {"", "# only a comment\n", "---\n...\n"}) {
    SCOPED_TRACE(text);
    const auto tree = ParseYaml(text);
    ASSERT_TRUE(tree.ok()) << tree.error().Message();
    EXPECT_EQ(tree->kind, YamlNode::Kind::Null);
  }
}

// Ten lists, each but the first holding ten aliases to the one before, so sizes grow as 11, 111,
// 1111, 11111 nodes. The limit is passed at the seventh alias inside a4, long before the last list
// is reached.
std::string aliasBomb() {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  return text;
}

TEST(YamlTree, HostileInputIsAnError) {
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // A null error means that the exact wording is not pinned and just the common prefix is checked.
  const Case cases[] = {
      {"alias bomb", aliasBomb(), "While parsing config: more than 100000 values"},
      {"deep flow nesting", std::string(5000, '[') + std::string(5000, ']'), nullptr},
      {"deep block nesting",
       [] {
         std::string text;
         // Each line is indented two spaces further, giving 100 nested mappings, well past the
         // limit of 64.
         for (int i = 0; i < 100; ++i) text += std::string(2 * i, ' ') + "k:\n";
         return text;
       }(),
       "While parsing config: nesting deeper than 64 levels"},
      {"self-referring alias", "a: &x [*x]\n", nullptr},
      {"undefined alias", "a: *nope\n", nullptr},
      {"sequence key", "? [a]\n: b\n", "While parsing config: a mapping key must be a scalar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto tree = ParseYaml(c.text);
    ASSERT_FALSE(tree.ok());
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(tree.error().Message().rfind("While parsing config: ", 0), 0u);
    if (c.error != nullptr) {
      EXPECT_EQ(tree.error().Message(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvane::config
