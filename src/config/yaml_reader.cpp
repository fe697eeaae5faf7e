#include "config/yaml_reader.hpp"

#include <yaml.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

namespace brisvane::config {

size_t MaxYamlNodes(size_t textBytes) {
  return 10000 + 16 * textBytes;
}

namespace yaml {

namespace {
constexpr uint8_t kNonPlain = 1;
}  // namespace

struct NodeData {
  Kind kind = Kind::null;
  uint8_t Flags = 0;
  bool Open = false;  // a container whose end has not been read yet
  uint32_t Line = 0;  // from 0
  uint32_t column = 0;
  // A scalar's text and a node's tag in Tree::text; a container's items in Tree::items
  // (key, value, key, value... for a mapping).
  uint32_t Begin = 0, Count = 0;
  uint32_t TagBegin = 0, TagCount = 0;
  // What the node stands for with its aliases expanded: nodes, and levels of containers.
  uint64_t Expanded = 1;
  uint32_t height = 0;
};

struct Tree {
  std::vector<NodeData> Nodes;
  std::vector<uint32_t> Items;
  std::string Text;
  uint32_t Root = 0;
};

Kind Node::kind() const {
  return t_->Nodes[i_].kind;
}

std::string_view Node::Scalar() const {
  const NodeData& n = t_->Nodes[i_];
  if (n.kind != Kind::scalar) return {};
  return std::string_view(t_->Text).substr(n.Begin, n.Count);
}

std::string_view Node::Tag() const {
  const NodeData& n = t_->Nodes[i_];
  return std::string_view(t_->Text).substr(n.TagBegin, n.TagCount);
}

bool Node::NonPlain() const {
  return (t_->Nodes[i_].Flags & kNonPlain) != 0;
}
int Node::Line() const {
  return static_cast<int>(t_->Nodes[i_].Line) + 1;
}
int Node::Column() const {
  return static_cast<int>(t_->Nodes[i_].column) + 1;
}

size_t Node::size() const {
  const NodeData& n = t_->Nodes[i_];
  if (n.kind == Kind::sequence) return n.Count;
  if (n.kind == Kind::mapping) return n.Count / 2;
  return 0;
}

Node Node::Item(size_t i) const {
  return Node(t_, t_->Items[t_->Nodes[i_].Begin + i]);
}
Node Node::key(size_t i) const {
  return Node(t_, t_->Items[t_->Nodes[i_].Begin + 2 * i]);
}
Node Node::value(size_t i) const {
  return Node(t_, t_->Items[t_->Nodes[i_].Begin + 2 * i + 1]);
}

Document::Document() : t_(std::make_unique<Tree>()) {
  t_->Nodes.emplace_back();  // the null root of an empty text
}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Node Document::Root() const {
  return Node(t_.get(), t_->Root);
}

namespace {

struct Event {
  yaml_event_t E;
  bool Live = false;
  ~Event() {
    if (Live) yaml_event_delete(&E);
  }
  void clear() {
    if (Live) yaml_event_delete(&E);
    Live = false;
  }
};

struct Parser {
  yaml_parser_t P;
  Parser() { yaml_parser_initialize(&P); }
  ~Parser() { yaml_parser_delete(&P); }
};

// libyaml takes only UTF-8 made of printable characters, while a file saved in a Windows code
// page or holding a stray control byte has always been read with its bytes as written. Each
// byte it would refuse is carried through the parser as a private-use character (U+F700 plus
// the byte) and turned back into the byte in the tree. Nothing is escaped in valid text.
constexpr uint32_t kEscapeBase = 0xF700;

// The length of the valid, printable UTF-8 character at s[i], 0 when libyaml would refuse it.
size_t printableAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return (c >= 0x20 && c != 0x7F) || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  uint32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF) return 0;
  const bool ok =
      cp == 0x85 || (cp >= 0xA0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) || cp >= 0x10000;
  // The escapes themselves are escaped, so that turning them back gives the bytes written.
  if (!ok || (cp >= kEscapeBase && cp <= kEscapeBase + 0xFF)) return 0;
  return n;
}

void appendEscape(std::string& out, unsigned char byte) {
  const uint32_t cp = kEscapeBase + byte;
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// The text with every refused byte escaped; nullopt when nothing needs it (or the text is
// UTF-16, which libyaml reads itself).
std::optional<std::string> escapeRefused(std::string_view text) {
  if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) return std::nullopt;
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = printableAt(text, i);
    if (n == 0) break;
    i += n;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  out.reserve(text.size() + text.size() / 8);
  while (i < text.size()) {
    const size_t n = printableAt(text, i);
    if (n == 0) {
      appendEscape(out, static_cast<unsigned char>(text[i]));
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

void unescape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c1 = static_cast<unsigned char>(s[i]);
    if (c1 == 0xEF && i + 2 < s.size()) {
      const auto c2 = static_cast<unsigned char>(s[i + 1]);
      const auto c3 = static_cast<unsigned char>(s[i + 2]);
      if (c2 >= 0x9C && c2 <= 0x9F && (c3 & 0xC0) == 0x80) {
        out += static_cast<char>(((c2 - 0x9C) << 6) | (c3 & 0x3F));
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
}

// Byte offset in the text of a parser mark (line and column count characters, from 0).
size_t offsetOf(std::string_view text, size_t line, size_t column) {
  size_t i = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (size_t l = 0; l < line && i < text.size(); ++i) {
    if (text[i] == '\n' || (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n'))) {
      ++l;
    }
  }
  for (size_t c = 0; c < column && i < text.size(); ++c) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// The parser's complaint in the words this program has always used for the two mistakes
// people make most when editing by hand.
Error syntaxError(const yaml_parser_t& p, std::string_view text, int* syntaxLine) {
  std::string_view problem = p.problem != nullptr ? p.problem : "invalid YAML";
  size_t line = p.problem_mark.line, column = p.problem_mark.column;
  if (p.error == YAML_READER_ERROR) {
    // Marked by its byte offset only.
    line = column = 0;
    for (size_t i = 0; i < p.problem_offset && i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++line;
        column = 0;
      } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        ++column;
      }
    }
  }
  std::string what;
  const size_t at = offsetOf(text, line, column);
  if (problem == "found unknown escape character" && at + 1 < text.size()) {
    // Marked just past the escape, where the reader has read it.
    size_t end = at + 2;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    what = "unknown escape character: ";
    unescape(text.substr(at + 1, end - at - 1), what);
    column += 2;
  } else if (const size_t from = offsetOf(text, line, 0);
             at < text.size() && text[at] == '\t' &&
             text.substr(from, at - from).find_first_not_of(' ') == std::string_view::npos) {
    what = "illegal tab when looking for indentation";
  } else {
    what = std::string(problem);
    if (p.context != nullptr) what += fmt::format(" {}", p.context);
  }
  if (syntaxLine != nullptr) *syntaxLine = static_cast<int>(line);
  return Error(fmt::format("yaml-cpp: error at line {}, column {}: {}", line + 1, column + 1, what),
               ErrorKind::parse);
}

class Builder {
 public:
  Builder(Tree& t, size_t textBytes, bool escaped)
      : t_(t), max_(MaxYamlNodes(textBytes)), escaped_(escaped) {}

  Status Scalar(const yaml_event_t& e) {
    const auto& s = e.data.scalar;
    std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
    const bool plain = s.style == YAML_PLAIN_SCALAR_STYLE || s.style == YAML_ANY_SCALAR_STYLE;
    uint32_t i =
        add(e, plain && s.tag == nullptr && isNullWord(value) ? Kind::null : Kind::scalar, s.tag);
    NodeData& n = t_.Nodes[i];
    if (!plain) n.Flags |= kNonPlain;
    if (n.kind == Kind::scalar) {
      n.Begin = static_cast<uint32_t>(t_.Text.size());
      if (escaped_) {
        unescape(value, t_.Text);
      } else {
        t_.Text.append(value);
      }
      n.Count = static_cast<uint32_t>(t_.Text.size() - n.Begin);
    }
    anchor(s.anchor, i);
    return place(i);
  }

  Status Start(const yaml_event_t& e, Kind kind) {
    const yaml_char_t* tag =
        kind == Kind::sequence ? e.data.sequence_start.tag : e.data.mapping_start.tag;
    uint32_t i = add(e, kind, tag);
    t_.Nodes[i].Open = true;
    anchor(kind == Kind::sequence ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, i);
    BV_TRY(place(i), "");
    open_.push_back({i, items_.size()});
    if (open_.size() > static_cast<size_t>(kMaxYamlDepth)) return tooDeep();
    return ok();
  }

  void end() {
    const auto [i, from] = open_.back();
    open_.pop_back();
    NodeData& n = t_.Nodes[i];
    n.Open = false;
    n.Begin = static_cast<uint32_t>(t_.Items.size());
    n.Count = static_cast<uint32_t>(items_.size() - from);
    for (size_t k = from; k < items_.size(); ++k) {
      const NodeData& c = t_.Nodes[items_[k]];
      n.Expanded = satAdd(n.Expanded, c.Expanded);
      n.height = std::max(n.height, c.height + 1);
    }
    if (n.height == 0) n.height = 1;
    t_.Items.insert(t_.Items.end(), items_.begin() + static_cast<ptrdiff_t>(from), items_.end());
    items_.resize(from);
  }

  Status Alias(const yaml_event_t& e) {
    std::string_view name(reinterpret_cast<const char*>(e.data.alias.anchor));
    auto it = anchors_.find(std::string(name));
    if (it == anchors_.end()) {
      return Error(fmt::format("yaml-cpp: error at line {}, column {}: the referenced anchor is "
                               "not defined",
                               e.start_mark.line + 1, e.start_mark.column + 1),
                   ErrorKind::parse);
    }
    const NodeData& target = t_.Nodes[it->second];
    // Only a node still being read can contain the alias.
    if (target.Open) {
      return Error(
          fmt::format("line {}: a YAML alias refers to a node that contains it", target.Line + 1),
          ErrorKind::parse);
    }
    total_ = satAdd(total_, target.Expanded);
    if (total_ > max_) return tooMany();
    if (open_.size() + target.height > static_cast<size_t>(kMaxYamlDepth)) return tooDeep();
    return place(it->second);
  }

  uint32_t Root() const { return root_; }

 private:
  static bool isNullWord(std::string_view v) {
    return v.empty() || v == "~" || v == "null" || v == "Null" || v == "NULL";
  }

  static uint64_t satAdd(uint64_t a, uint64_t b) {
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                        : a + b;
  }

  uint32_t add(const yaml_event_t& e, Kind kind, const yaml_char_t* tag) {
    NodeData n;
    n.kind = kind;
    n.Line = static_cast<uint32_t>(e.start_mark.line);
    n.column = static_cast<uint32_t>(e.start_mark.column);
    if (tag != nullptr) {
      std::string_view t(reinterpret_cast<const char*>(tag));
      n.TagBegin = static_cast<uint32_t>(t_.Text.size());
      n.TagCount = static_cast<uint32_t>(t.size());
      t_.Text.append(t);
    }
    t_.Nodes.push_back(n);
    ++total_;
    return static_cast<uint32_t>(t_.Nodes.size() - 1);
  }

  void anchor(const yaml_char_t* name, uint32_t i) {
    if (name != nullptr) anchors_[reinterpret_cast<const char*>(name)] = i;
  }

  Status place(uint32_t i) {
    if (total_ > max_) return tooMany();
    if (open_.empty()) {
      root_ = i;
    } else {
      items_.push_back(i);
    }
    return ok();
  }

  Error tooMany() const {
    return Error(fmt::format("YAML aliases expand to more than {} nodes", max_), ErrorKind::parse);
  }
  static Error tooDeep() {
    return Error(fmt::format("YAML nested deeper than the limit of {} levels", kMaxYamlDepth),
                 ErrorKind::parse);
  }

  Tree& t_;
  const uint64_t max_;
  const bool escaped_;
  uint64_t total_ = 0;
  uint32_t root_ = 0;
  std::vector<std::pair<uint32_t, size_t>> open_;  // containers being read, where their items begin
  std::vector<uint32_t> items_;                    // items of the open containers
  std::unordered_map<std::string, uint32_t> anchors_;
};

}  // namespace

Result<Document> Parse(std::string_view text, int* syntaxLine) {
  if (syntaxLine != nullptr) *syntaxLine = -1;
  Document doc;
  if (text.size() >= std::numeric_limits<uint32_t>::max() / 2) {
    return Error("the YAML text is too large", ErrorKind::parse);
  }
  Tree& t = *doc.t_;
  t.Nodes.clear();
  t.Nodes.reserve(text.size() / 8 + 1);
  t.Text.reserve(text.size() / 2);
  const std::optional<std::string> escaped = escapeRefused(text);
  const std::string_view input = escaped ? std::string_view(*escaped) : text;
  Builder b(t, text.size(), escaped.has_value());

  Parser parser;
  yaml_parser_set_input_string(&parser.P, reinterpret_cast<const unsigned char*>(input.data()),
                               input.size());
  // A cycle found is reported once the text is known to be valid YAML, so that a plain
  // syntax error is named as such wherever it stands.
  std::optional<Error> refused;
  bool inDocument = false;
  Event ev;
  for (;;) {
    ev.clear();
    if (!yaml_parser_parse(&parser.P, &ev.E)) return syntaxError(parser.P, input, syntaxLine);
    ev.Live = true;
    const yaml_event_t& e = ev.E;
    Status st = ok();
    switch (e.type) {
      case YAML_STREAM_END_EVENT:
        break;
      case YAML_DOCUMENT_START_EVENT:
        inDocument = true;
        continue;
      case YAML_SCALAR_EVENT:
        st = b.Scalar(e);
        break;
      case YAML_SEQUENCE_START_EVENT:
        st = b.Start(e, Kind::sequence);
        break;
      case YAML_MAPPING_START_EVENT:
        st = b.Start(e, Kind::mapping);
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        b.end();
        continue;
      case YAML_ALIAS_EVENT:
        st = b.Alias(e);
        break;
      default:
        break;
    }
    if (!st) {
      refused = std::move(st.error());
      break;
    }
    // Only the first document is read; what follows it is not looked at.
    if (e.type == YAML_STREAM_END_EVENT || e.type == YAML_DOCUMENT_END_EVENT) break;
  }
  if (refused) {
    // Whether the rest is valid YAML decides which fault to name; the tree is not needed.
    for (;;) {
      ev.clear();
      if (!yaml_parser_parse(&parser.P, &ev.E)) return syntaxError(parser.P, input, syntaxLine);
      ev.Live = true;
      if (ev.E.type == YAML_DOCUMENT_END_EVENT || ev.E.type == YAML_STREAM_END_EVENT) break;
    }
    return std::move(*refused);
  }
  if (!inDocument || t.Nodes.empty()) {
    t.Nodes.assign(1, NodeData{});
    t.Root = 0;
  } else {
    t.Root = b.Root();
  }
  return doc;
}

}  // namespace yaml
}  // namespace brisvane::config
