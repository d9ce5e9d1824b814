/*
 * Turns YAML text into a YamlNode tree by having yaml-cpp push parse events into a builder.
 * ParseYaml drives the parser; scalars, nulls, aliases and closed containers all end in finish,
 * which files them under the innermost open container or makes them the document. The builder
 * keeps a running node count and a stack of open containers, and checks both against the limits
 * before it stores or copies a node. A breach throws TreeError through the parser, and ParseYaml
 * turns it into an ordinary error result.
 */
#include "internal/config/yaml_tree.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace orvane::config {

namespace {

constexpr std::string_view kStringTag = "tag:yaml.org,2002:str";

// Thrown from inside the event handler to stop the parser; caught in ParseYaml.
class TreeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Shape {
  std::size_t nodes = 1;
  std::size_t height = 1;
};

// Counts the node itself and everything below it: {host: h} gives 2 nodes and height 2, because a
// key is a string on its value's node. Recursion follows the tree's height, which the depth checks
// in open and OnAlias bound.
Shape measure(const YamlNode& node) {
  Shape shape;
  for (const YamlNode& child : node.children) {
    const Shape inner = measure(child);
    shape.nodes += inner.nodes;
    shape.height = std::max(shape.height, inner.height + 1);
  }
  return shape;
}

// Builds the tree from the parser's events. Containers under construction sit on a stack; a
// finished node is handed to the container on top (or becomes the document).
class TreeBuilder final : public YAML::EventHandler {
 public:
  // Moves the tree out, so call it once, after the parser has returned; HasDocument stays true
  // afterwards.
  YamlNode TakeDocument() { return std::move(document_); }
  bool HasDocument() const { return hasDocument_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}

  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override {
    count(1);
    finish(YamlNode{}, anchor);
  }

  // An anchor is saved when its node finishes, so an alias inside its own container finds nothing
  // here. Both limits are checked before the copy is made: with 60 containers open, a target of
  // height 4 fits and one of height 5 is refused.
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    const auto found = anchors_.find(anchor);
    if (found == anchors_.end()) throw TreeError("alias refers to a node that encloses it");
    const Anchored& target = found->second;
    count(target.shape.nodes);
    if (open_.size() + target.shape.height > kMaxYamlDepth) tooDeep();
    finish(target.node, 0);
  }

  // An explicit tag such as !!int leaves the scalar plain; quoting or !!str makes it text.
  void OnScalar(const YAML::Mark&, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    count(1);
    // "?" marks a plain scalar, "!" a quoted one; any other tag was written explicitly.
    const bool plain = tag == "?" || (tag != "!" && tag != kStringTag);
    finish(YamlNode::Scalar(value, plain), anchor);
  }

  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Sequence, anchor);
  }
  void OnSequenceEnd() override { close(); }

  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YamlNode::Kind::Mapping, anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  struct Open {
    YamlNode node;
    YAML::anchor_t anchor = 0;
    bool haveKey = false;  // a mapping that has read the key of its next entry
    std::string pendingKey;
  };
  struct Anchored {
    YamlNode node;
    Shape shape;
  };

  void count(std::size_t nodes) {
    nodes_ += nodes;
    if (nodes_ > kMaxYamlNodes) {
      throw TreeError(fmt::format("more than {} values", kMaxYamlNodes));
    }
  }

  [[noreturn]] static void tooDeep() {
    throw TreeError(fmt::format("nesting deeper than {} levels", kMaxYamlDepth));
  }

  void open(YamlNode::Kind kind, YAML::anchor_t anchor) {
    count(1);
    // The 65th nested container is refused before it is pushed.
    if (open_.size() >= kMaxYamlDepth) tooDeep();
    Open entry;
    entry.node.kind = kind;
    entry.anchor = anchor;
    open_.push_back(std::move(entry));
  }

  void close() {
    if (open_.empty()) throw TreeError("unbalanced collection events");
    // The container leaves the stack before finish runs, so that finish sees its parent on top and
    // not the container itself.
    Open top = std::move(open_.back());
    open_.pop_back();
    if (top.haveKey) throw TreeError("mapping entry without a value");
    finish(std::move(top.node), top.anchor);
  }

  void finish(YamlNode node, YAML::anchor_t anchor) {
    if (anchor != 0) {
      // The saved copy counts against the bound too, so nested anchors cannot multiply memory.
      const Shape shape = measure(node);
      count(shape.nodes);
      // The copy is taken before the node gets its mapping key, so each alias receives the key of
      // the entry it stands in.
      anchors_.insert_or_assign(anchor, Anchored{node, shape});
    }
    if (open_.empty()) {
      document_ = std::move(node);
      hasDocument_ = true;
      return;
    }
    Open& parent = open_.back();
    if (parent.node.kind == YamlNode::Kind::Sequence) {
      parent.node.children.push_back(std::move(node));
      return;
    }
    // In a mapping, finished nodes alternate between key and value, and haveKey tells which one is
    // due. A null key has no text and becomes the empty key.
    if (!parent.haveKey) {
      if (node.kind == YamlNode::Kind::Sequence || node.kind == YamlNode::Kind::Mapping) {
        throw TreeError("a mapping key must be a scalar");
      }
      parent.pendingKey = ToLowerASCII(node.text);
      parent.haveKey = true;
      return;
    }
    node.key = std::move(parent.pendingKey);
    // A moved-from string has no guaranteed content, so it is cleared before the next key.
    parent.pendingKey.clear();
    parent.haveKey = false;
    parent.node.children.push_back(std::move(node));
  }

  std::vector<Open> open_;
  std::map<YAML::anchor_t, Anchored> anchors_;
  std::size_t nodes_ = 0;
  YamlNode document_;
  bool hasDocument_ = false;
};

Error parseError(std::string_view reason) {
  return Error::New(fmt::format("While parsing config: {}", reason));
}

}  // namespace

YamlNode YamlNode::Scalar(std::string text, bool plain) {
  YamlNode node;
  node.kind = Kind::Scalar;
  node.plain = plain;
  node.text = std::move(text);
  return node;
}

// The comparison is exact while stored keys are lower case, so Find("Port") finds nothing. The
// pointer refers into children and lasts only while that vector is unchanged.
const YamlNode* YamlNode::Find(std::string_view name) const {
  if (kind != Kind::Mapping) return nullptr;
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    if (it->key == name) return &*it;
  }
  return nullptr;
}

// An empty sequence counts as a value, but an empty mapping or {a: ~} does not.
bool YamlNode::HasValue() const {
  switch (kind) {
    case Kind::Null:
      return false;
    case Kind::Scalar:
    case Kind::Sequence:
      return true;
    case Kind::Mapping:
      return std::any_of(children.begin(), children.end(),
                         [](const YamlNode& child) { return child.HasValue(); });
  }
  return false;
}

// Bytes outside A to Z, including those of UTF-8 sequences, pass through unchanged whatever the
// locale.
std::string ToLowerASCII(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

Result<YamlNode> ParseYaml(std::string_view text) {
  try {
    // The parser reads from this stream, so the stream is declared first and outlives it.
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    TreeBuilder builder;
    if (!parser.HandleNextDocument(builder) || !builder.HasDocument()) return YamlNode{};
    YamlNode document = builder.TakeDocument();
    // A Null document passes this check, so a file holding just "~" is treated like an empty one.
    if (document.kind == YamlNode::Kind::Scalar || document.kind == YamlNode::Kind::Sequence) {
      return parseError("the top level of the file is not a mapping");
    }
    return document;
  } catch (const YAML::Exception& e) {
    return parseError(e.what());
  } catch (const TreeError& e) {
    return parseError(e.what());
  } catch (const std::exception& e) {
    return parseError(e.what());
  }
}

}  // namespace orvane::config
