/*
 * Splits the bytes of one terminal read into named keys. ParseKeys has parseOne read one key from
 * the front of what is left, then drops the bytes it consumed, until nothing remains. The first
 * byte decides the path: an escape sequence, a single control byte or a run of printable text. No
 * state survives between calls, so a sequence split over two reads is not joined.
 */
#include "term/keys.hpp"

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

namespace brisvane::term {

namespace {

constexpr char kEsc = '\x1b';

// Bytes from 0x80 up count as printable, which keeps UTF-8 text in one run.
bool isControl(unsigned char c) {
  return c < 0x20 || c == 0x7f;
}

std::string controlName(unsigned char c) {
  switch (c) {
    case 0x00:
      return "ctrl+@";
    case 0x09:
      return "tab";
    case 0x0d:
      return "enter";
    case 0x1b:
      return "esc";
    case 0x1c:
      return "ctrl+\\";
    case 0x1d:
      return "ctrl+]";
    case 0x1e:
      return "ctrl+^";
    case 0x1f:
      return "ctrl+_";
    case 0x7f:
      return "backspace";
    default:
      // Only 0x01 to 0x1a get here: 0x03 gives 'a' + 3 - 1, so ctrl+c.
      return std::string("ctrl+") + static_cast<char>('a' + c - 1);
  }
}

// xterm's modifier parameter: 1 + (shift 1 | alt 2 | ctrl 4).
std::string withModifiers(int mod, std::string base) {
  // A missing parameter arrives as 0 and means no modifier. With 6, bits is 5, so up becomes
  // ctrl+shift+up.
  int bits = mod > 1 ? mod - 1 : 0;
  std::string prefix;
  if (bits & 2) prefix += "alt+";
  if (bits & 4) prefix += "ctrl+";
  if (bits & 1) prefix += "shift+";
  return prefix + base;
}

std::optional<std::string> finalName(char final) {
  switch (final) {
    case 'A':
      return "up";
    case 'B':
      return "down";
    case 'C':
      return "right";
    case 'D':
      return "left";
    case 'H':
      return "home";
    case 'F':
      return "end";
    case 'P':
      return "f1";
    case 'Q':
      return "f2";
    case 'R':
      return "f3";
    case 'S':
      return "f4";
    default:
      return std::nullopt;
  }
}

std::optional<std::string> tildeName(int n) {
  switch (n) {
    case 1:
    case 7:
      return "home";
    case 2:
      return "insert";
    case 3:
      return "delete";
    case 4:
    case 8:
      return "end";
    case 5:
      return "pgup";
    case 6:
      return "pgdown";
    // The numbering skips 16 and 22, hence the three offsets: 15 gives f5, 17 gives f6 and 23
    // gives f11.
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
      return "f" + std::to_string(n - 10);
    case 17:
    case 18:
    case 19:
    case 20:
    case 21:
      return "f" + std::to_string(n - 11);
    case 23:
    case 24:
      return "f" + std::to_string(n - 12);
    default:
      return std::nullopt;
  }
}

// Numbers of a CSI parameter string "1;5" (missing ones are 0).
std::array<int, 2> csiParams(std::string_view p) {
  std::array<int, 2> out{0, 0};
  size_t k = 0;
  while (k < out.size()) {
    size_t semi = p.find(';');
    auto part = p.substr(0, semi);
    // Without digits from_chars leaves its target alone, so ";5" gives 0 and 5.
    std::from_chars(part.data(), part.data() + part.size(), out[k]);
    ++k;
    if (semi == std::string_view::npos) break;
    p.remove_prefix(semi + 1);
  }
  return out;
}

struct Parsed {
  std::optional<std::string> name;  // nullopt: bytes consumed, no key (unknown sequence)
  size_t Length = 0;
};

// The CSI sequence ESC [ params final at the start of s; s[0..1] == "\x1b[".
Parsed parseCsi(std::string_view s) {
  size_t i = 2;
  while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
         static_cast<unsigned char>(s[i]) <= 0x3f) {
    ++i;
  }
  if (i >= s.size()) return {std::nullopt, s.size()};  // cut off: drop it
  char final = s[i];
  auto params = csiParams(s.substr(2, i - 2));
  // The length is set before the name is looked up, so an unknown sequence is still consumed
  // whole.
  Parsed p{std::nullopt, i + 1};
  if (final == '~') {
    if (auto n = tildeName(params[0])) p.name = withModifiers(params[1], *n);
  } else if (final == 'Z') {
    p.name = "shift+tab";
  } else if (auto n = finalName(final)) {
    p.name = withModifiers(params[1], *n);
  }
  return p;
}

// A run of printable characters; invalid bytes are kept as they are.
size_t printableRun(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && !isControl(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

// Needs a non-empty s. afterEsc is true only in the recursive call behind an ESC and keeps the
// recursion one level deep: ESC ESC gives alt+esc with length 2.
Parsed parseOne(std::string_view s, bool afterEsc) {
  auto c = static_cast<unsigned char>(s[0]);
  if (c == kEsc) {
    if (s.size() == 1) return {"esc", 1};
    if (s[1] == '[') return parseCsi(s);
    // A third byte that finalName does not know falls through to the Alt case: ESC O x becomes
    // alt+Ox.
    if (s[1] == 'O' && s.size() >= 3) {
      if (auto n = finalName(s[2])) return {*n, 3};
    }
    if (afterEsc) return {"esc", 1};
    // ESC before a key: that key with Alt.
    Parsed next = parseOne(s.substr(1), true);
    // ESC ESC [1;3A already has alt+ from its own modifier, and the check keeps it from being
    // doubled.
    if (next.name && !next.name->starts_with("alt+")) next.name = "alt+" + *next.name;
    next.Length += 1;
    return next;
  }
  if (isControl(c)) return {controlName(c), 1};
  size_t n = printableRun(s);
  return {std::string(s.substr(0, n)), n};
}

}  // namespace

std::vector<KeyMsg> ParseKeys(std::string_view bytes) {
  std::vector<KeyMsg> keys;
  while (!bytes.empty()) {
    Parsed p = parseOne(bytes, false);
    if (p.name) keys.push_back(KeyMsg{std::move(*p.name)});
    // Every path through parseOne consumes at least one byte, and the loop relies on that to end.
    bytes.remove_prefix(p.Length);
  }
  return keys;
}

}  // namespace brisvane::term
