#pragma once
// The one YAML reader for the configuration and the mapping files: a document becomes a
// light tree of nodes with their lines, built straight from the parser's events. Scalars stay
// text as written (with their style and tag), so each caller resolves them as it needs.
//
// An alias shares its anchor's node instead of copying it, so aliases of aliases could make
// a small file expand without end. The reader refuses, while building the tree, an alias
// inside its own anchor, nesting deeper than kMaxYamlDepth, and a document that with its
// aliases expanded would hold more than MaxYamlNodes(textBytes) nodes; every walk over what
// it returns is therefore bounded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace brisvane::config {

// Deepest nesting of sequences and mappings, aliases followed.
constexpr int kMaxYamlDepth = 512;

// 10,000 plus 16 per byte of the text: far above any plain document (every node takes at
// least a byte) and any sensible reuse of anchors, far below what a few nested aliases give.
size_t MaxYamlNodes(size_t textBytes);

namespace yaml {

enum class Kind : uint8_t { null, scalar, sequence, mapping };

struct Tree;

// A node of a parsed document; cheap to copy, valid while its Document lives.
class Node {
 public:
  Kind kind() const;
  bool IsNull() const { return kind() == Kind::null; }
  bool IsScalar() const { return kind() == Kind::scalar; }
  bool IsSequence() const { return kind() == Kind::sequence; }
  bool IsMap() const { return kind() == Kind::mapping; }

  // A scalar's text ("" for anything else).
  std::string_view Scalar() const;
  // The tag as written and expanded ("tag:yaml.org,2002:str" for "!!str"), "" for none.
  std::string_view Tag() const;
  // Written quoted or as a block scalar: text whatever it looks like.
  bool NonPlain() const;
  // Where the node starts, from 1; a node with an anchor starts at the anchor.
  int Line() const;
  int Column() const;

  // Items of a sequence, pairs of a mapping, 0 for a scalar or null.
  size_t size() const;
  Node Item(size_t i) const;
  Node key(size_t i) const;
  Node value(size_t i) const;

 private:
  friend class Document;
  Node(const Tree* t, uint32_t i) : t_(t), i_(i) {}
  const Tree* t_;
  uint32_t i_;
};

class Document {
 public:
  Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();
  // The first document of the text; null when the text holds none.
  Node Root() const;

 private:
  friend Result<Document> Parse(std::string_view text, int* syntaxLine);
  std::unique_ptr<Tree> t_;
};

// Fails (kind parse) on a syntax error, as "yaml-cpp: error at line L, column C: what" (the
// form the messages have always had, kept for whoever matches them) and with *syntaxLine
// (when given) set to the line from 0, and on the alias bounds above, with
// the messages "line L: a YAML alias refers to a node that contains it", "YAML aliases
// expand to more than N nodes" and "YAML nested deeper than the limit of 512 levels".
Result<Document> Parse(std::string_view text, int* syntaxLine = nullptr);

}  // namespace yaml
}  // namespace brisvane::config
