#pragma once
// A configuration file's YAML as a small tree: mapping keys lower-cased at every depth, aliases
// copied in place, and hard bounds on nesting and size so hostile input is an error, not a hang.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/errors/error.h"

namespace orvane::config {

struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Mapping };

  Kind kind = Kind::Null;
  // A scalar written without quotes or tag, whose type (integer, number, boolean or text) is
  // read from its text; quoted scalars, tagged ones and environment values are always text.
  bool plain = false;
  std::string text;  // the scalar's text
  std::string key;  // the entry's key when this node is a mapping's value, lower-cased
  // Sequence elements, or mapping entries in document order (a later duplicate key wins).
  std::vector<YamlNode> children;

  static YamlNode Scalar(std::string text, bool plain);

  // The value under `key` in a mapping (the last one written), or nullptr.
  const YamlNode* Find(std::string_view key) const;
  // True when this node holds a value somewhere: a scalar, a sequence, or a mapping with one.
  bool HasValue() const;
};

inline constexpr std::size_t kMaxYamlDepth = 64;
inline constexpr std::size_t kMaxYamlNodes = 100000;

// Parses the first document of `text`. An empty document gives a Null node; a document whose
// top level is not a mapping is an error. Errors read "While parsing config: <reason>".
Result<YamlNode> ParseYaml(std::string_view text);

// ASCII lower-casing, as applied to every key.
std::string ToLowerASCII(std::string_view text);

}  // namespace orvane::config
