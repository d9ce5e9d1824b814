#pragma once
// The settings loader behind Load: built-in defaults by dotted key path, the configuration file
// found in an ordered list of directories, and ORVANE_* environment variables. A key's value is
// the environment's (when set and not empty), else the file's (when not null), else the default.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/yaml_tree.h"
#include "internal/platform/errors/error.h"

namespace orvane::config {

using Environment = std::map<std::string, std::string, std::less<>>;

// A snapshot of the process environment.
Environment ProcessEnvironment();

// Expands a search directory: a leading "$HOME" becomes the HOME variable, other $NAME and
// ${NAME} references their variables (empty when unset), and a relative result is made absolute
// against `workingDirectory`; the result is normalised.
std::string ExpandDirectory(std::string_view directory, const Environment& environment,
                            std::string_view workingDirectory);

// Lexical normalisation of an absolute path: no ".", "..", repeated or trailing "/".
std::string CleanPath(std::string_view path);

// "ORVANE_" and the key path in upper case with "." replaced by "_".
std::string EnvironmentName(std::string_view keyPath);

inline constexpr std::size_t kMaxConfigFileSize = 1 << 20;

class Loader {
 public:
  Loader(const Environment& environment, std::string workingDirectory);

  // Registers the built-in value of a key.
  void SetDefault(std::string keyPath, YamlNode value);

  // Appends a search directory after expanding it; one equal to a listed one is skipped.
  void AddConfigPath(std::string_view directory);
  const std::vector<std::string>& ConfigPaths() const { return configPaths_; }

  // The first file named "config" with a known extension (or none) in the first directory that
  // holds one; nothing when no directory does.
  std::optional<std::string> FindConfigFile() const;
  // Reads and parses the file; the errors are those that Load wraps.
  Error ReadConfigFile(const std::string& path);
  // Parses configuration text as the file's content.
  Error ReadConfig(std::string_view content);

  // The value of a key by precedence, or nullptr when it has none.
  const YamlNode* Get(std::string_view keyPath);
  // The file's node at a key path (a null node when the file names the key without a value),
  // or nullptr when the file does not name it.
  const YamlNode* FileNode(std::string_view keyPath) const;
  // The environment's non-empty value for a key path, if any.
  std::optional<std::string_view> EnvironmentValue(std::string_view keyPath) const;

 private:
  const Environment& environment_;
  std::string workingDirectory_;
  std::map<std::string, YamlNode, std::less<>> defaults_;
  std::vector<std::string> configPaths_;
  YamlNode file_;
  std::deque<YamlNode> environmentValues_;  // stable storage for the nodes Get hands out
};

}  // namespace orvane::config
