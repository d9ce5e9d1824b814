/*
 * Finds the configuration file, parses it into a tree and answers lookups by dotted key path, with
 * the environment ahead of the file and the file ahead of the defaults. Directories are expanded
 * and made absolute when added, then searched in that order; the path found can be passed on to be
 * read. Defaults and file have to be in place before Get is called, since they decide which keys
 * may take a value from the environment. Get returns pointers into the Loader, which must outlive
 * them.
 */
#include "internal/config/loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "internal/platform/system/file_descriptor.h"
#include "internal/platform/system/system_error.h"

extern char** environ;

namespace orvane::config {

namespace {

// Also the search order within a directory: config.json is taken before config.yaml.
constexpr std::array<std::string_view, 12> kExtensions = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv", "env",
    "ini"};
constexpr std::string_view kConfigName = "config";
constexpr std::string_view kEnvironmentPrefix = "ORVANE";

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// An unset name gives an empty text, so its reference vanishes from an expanded path.
std::string lookup(const Environment& environment, std::string_view name) {
  const auto found = environment.find(name);
  return found == environment.end() ? std::string() : found->second;
}

// $NAME and ${NAME}; a "$" that starts neither stays as it is.
std::string expandVariables(std::string_view text, const Environment& environment) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size()) {
      if (text[i + 1] == '{') {
        const std::size_t close = text.find('}', i + 2);
        // Needs at least one character between the braces; "${}" and an unclosed "${" are copied
        // as they stand.
        if (close != std::string_view::npos && close > i + 2) {
          out += lookup(environment, text.substr(i + 2, close - i - 2));
          // Stops on the closing brace, which the loop's own step then passes. The inserted value
          // is not scanned again, so a "$" inside it stays.
          i = close;
          continue;
        }
      } else {
        std::size_t end = i + 1;
        while (end < text.size() && isNameChar(text[end])) ++end;
        if (end > i + 1) {
          out += lookup(environment, text.substr(i + 1, end - i - 1));
          i = end - 1;
          continue;
        }
      }
    }
    out += text[i];
  }
  return out;
}

std::string join(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

bool isFile(const std::string& path) {
  struct stat info {};
  // Anything but a directory counts, so a FIFO or a device passes too and ReadConfigFile has to
  // cope with it.
  return ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

Environment ProcessEnvironment() {
  Environment environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Splits at the first "=", so "A=b=c" gives A the value "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    // The first of repeated names wins, as with getenv.
    environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  return environment;
}

// Works on the text alone, without resolving symbolic links, and returns an absolute path without
// a trailing slash unless it is the root: "/a/./b/../c/" gives "/a/c".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" gives "/a".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = slash + 1;
  }
  std::string clean;
  for (const std::string_view part : parts) {
    clean += '/';
    clean += part;
  }
  return clean.empty() ? std::string("/") : clean;
}

std::string ExpandDirectory(std::string_view directory, const Environment& environment,
                            std::string_view workingDirectory) {
  std::string expanded;
  if (directory == "$HOME" || directory.substr(0, 6) == "$HOME/") {
    // Removes just the five characters of "$HOME"; the slash after it stays as the separator.
    expanded = lookup(environment, "HOME") + expandVariables(directory.substr(5), environment);
  } else {
    expanded = expandVariables(directory, environment);
  }
  if (expanded.empty() || expanded[0] != '/') {
    // Without a known working directory a relative directory cannot be placed.
    if (workingDirectory.empty()) return std::string();
    expanded = join(workingDirectory, expanded);
  }
  return CleanPath(expanded);
}

// "queue.max_size" becomes ORVANE_QUEUE_MAX_SIZE. Characters other than dots and lower-case ASCII
// letters are kept, so a "-" in a name stays in the variable's name.
std::string EnvironmentName(std::string_view keyPath) {
  std::string name(kEnvironmentPrefix);
  name += '_';
  for (const char c : keyPath) {
    if (c == '.') {
      name += '_';
    } else if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else {
      name += c;
    }
  }
  return name;
}

Loader::Loader(const Environment& environment, std::string workingDirectory)
    : environment_(environment), workingDirectory_(std::move(workingDirectory)) {}

void Loader::SetDefault(std::string keyPath, YamlNode value) {
  defaults_.insert_or_assign(std::move(keyPath), std::move(value));
}

void Loader::AddConfigPath(std::string_view directory) {
  if (directory.empty()) return;
  std::string expanded = ExpandDirectory(directory, environment_, workingDirectory_);
  if (expanded.empty()) return;
  // Comparing texts is enough to find repeats written differently, because CleanPath has already
  // made "/etc/app/" and "/etc/app" equal. The first position is kept.
  for (const std::string& known : configPaths_) {
    if (known == expanded) return;
  }
  configPaths_.push_back(std::move(expanded));
}

std::optional<std::string> Loader::FindConfigFile() const {
  // The directory outranks the extension: a bare "config" in the first directory is taken before
  // config.json in the second.
  for (const std::string& directory : configPaths_) {
    for (const std::string_view extension : kExtensions) {
      std::string candidate = join(directory, fmt::format("{}.{}", kConfigName, extension));
      if (isFile(candidate)) return candidate;
    }
    std::string bare = join(directory, kConfigName);
    if (isFile(bare)) return bare;
  }
  return std::nullopt;
}

Error Loader::ReadConfigFile(const std::string& path) {
  // Non-blocking, so a FIFO placed where the file is looked for cannot stall start-up.
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return SystemError("open", path, errno);
  std::string content;
  std::array<char, 65536> buffer{};
  while (true) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal interrupted the read before any data came, so it is tried again.
      if (errno == EINTR) continue;
      return SystemError("read", path, errno);
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
    // Checked after each block, so an endless source is given up at most one buffer past the
    // limit.
    if (content.size() > kMaxConfigFileSize) {
      return Error::New(fmt::format("{} is larger than {} bytes", path, kMaxConfigFileSize));
    }
  }
  return ReadConfig(content);
}

Error Loader::ReadConfig(std::string_view content) {
  if (content.size() > kMaxConfigFileSize) {
    return Error::New(fmt::format("configuration is larger than {} bytes", kMaxConfigFileSize));
  }
  auto tree = ParseYaml(content);
  if (!tree.ok()) return tree.error();
  // Replaced only after a successful parse, so a failure leaves the earlier tree in place. A
  // success replaces that tree whole, without merging, and pointers from FileNode must not be used
  // afterwards.
  file_ = std::move(tree).value();
  return Error();
}

const YamlNode* Loader::FileNode(std::string_view keyPath) const {
  const YamlNode* node = &file_;
  std::size_t start = 0;
  while (true) {
    // A path that goes on below a scalar, sequence or Null finds nothing; with "server: 5" the
    // lookup of "server.host" ends here.
    if (node->kind != YamlNode::Kind::Mapping) return nullptr;
    const std::size_t dot = keyPath.find('.', start);
    // For the last part `dot` is npos, and substr cuts the oversized count to the end of the path.
    node = node->Find(keyPath.substr(start, dot - start));
    if (node == nullptr || dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

std::optional<std::string_view> Loader::EnvironmentValue(std::string_view keyPath) const {
  const auto found = environment_.find(EnvironmentName(keyPath));
  // A variable set to the empty text counts as unset, so it cannot blank out a value from the file
  // or a default.
  if (found == environment_.end() || found->second.empty()) return std::nullopt;
  return std::string_view(found->second);
}

const YamlNode* Loader::Get(std::string_view keyPath) {
  const YamlNode* fileNode = FileNode(keyPath);
  const auto fallback = defaults_.find(keyPath);
  // Only keys with a default or named in the file are looked up in the environment.
  if (fileNode == nullptr && fallback == defaults_.end()) return nullptr;
  if (const auto value = EnvironmentValue(keyPath)) {
    // Get returns a pointer, so the node made from the variable has to be stored in the Loader to
    // outlive this call. It is not plain, so the converters read it as text.
    environmentValues_.push_back(YamlNode::Scalar(std::string(*value), false));
    return &environmentValues_.back();
  }
  // A key written without a value falls through to its default, though its presence was enough for
  // the environment lookup above.
  if (fileNode != nullptr && fileNode->kind != YamlNode::Kind::Null) return fileNode;
  if (fallback != defaults_.end()) return &fallback->second;
  return nullptr;
}

}  // namespace orvane::config
