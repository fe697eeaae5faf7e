#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "term/keys.hpp"
#include "term/program.hpp"
#include "term/screen.hpp"

namespace brisvane::term {

void PrintTo(const KeyMsg& k, std::ostream* os) {
  *os << "key " << testing::PrintToString(k.name);
}
void PrintTo(const WindowSizeMsg& w, std::ostream* os) {
  *os << "size " << w.width << "x" << w.height;
}

namespace {

std::vector<std::string> names(std::string_view bytes) {
  std::vector<std::string> out;
  for (auto& k : ParseKeys(bytes)) out.push_back(k.name);
  return out;
}

TEST(ParseKeys, NamesKeysAsTheyArriveInOneRead) {
  struct Case {
    std::string bytes;
    std::vector<std::string> Want;
  };
  const Case cases[] = {
      {"1", {"1"}},
      {"q", {"q"}},
      {"Q", {"Q"}},
      {"ñ", {"ñ"}},
      {" ", {" "}},
      // Several characters in one read are one key named by all of them.
      {"12", {"12"}},
      {"qq", {"qq"}},
      {"\x03", {"ctrl+c"}},
      {"\x01", {"ctrl+a"}},
      {"\x1a", {"ctrl+z"}},
      {"\r", {"enter"}},
      {"\t", {"tab"}},
      {"\x7f", {"backspace"}},
      {"\x1b", {"esc"}},
      {"\x1b\x1b", {"alt+esc"}},
      // ESC in front of a key is that key with Alt.
      {"\x1bq", {"alt+q"}},
      {"\x1b"
       "1",
       {"alt+1"}},
      {"\x1b\x03", {"alt+ctrl+c"}},
      {"\x1b\x1b[A", {"alt+up"}},
      {"\x1b[A", {"up"}},
      {"\x1bOB", {"down"}},
      {"\x1b[1;5C", {"ctrl+right"}},
      {"\x1b[1;3D", {"alt+left"}},
      {"\x1b[3~", {"delete"}},
      {"\x1b[5~", {"pgup"}},
      {"\x1b[15~", {"f5"}},
      {"\x1bOP", {"f1"}},
      {"\x1b[Z", {"shift+tab"}},
      // Sequences and control bytes split a read into several keys.
      {"\x1b[A\x1b[B", {"up", "down"}},
      {"ab\x03"
       "c",
       {"ab", "ctrl+c", "c"}},
      {"1\x1b[A2", {"1", "up", "2"}},
      // Unknown or cut-off sequences give no key.
      {"\x1b[99~", {}},
      {"\x1b[1;5", {}},
      {"\x1b[?1;2cq", {"q"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(c.bytes), c.Want) << testing::PrintToString(c.bytes);
  }
}

// A terminal that plays a script of reads and records everything the loop does.
class ScriptedTerminal : public Terminal {
 public:
  std::deque<Result<Input>> Reads;
  WindowSizeMsg CurrentSize{80, 24};
  bool SizeFails = false;
  Status StartStatus;
  int Starts = 0, Stops = 0;
  std::vector<std::string> Frames;

  Status Start() override {
    ++Starts;
    return StartStatus;
  }
  void Stop() override { ++Stops; }
  Result<WindowSizeMsg> Size() override {
    if (SizeFails) return Error("no size");
    return CurrentSize;
  }
  Result<Input> Read() override {
    if (Reads.empty()) return Error("script ended");
    auto r = std::move(Reads.front());
    Reads.pop_front();
    return r;
  }
  Status Write(std::string_view data) override {
    Frames.emplace_back(data);
    return ok();
  }
};

// Records what it receives; quits on "q"; its view shows how many messages it has seen.
struct Recorder {
  std::vector<Msg> Got;
  Cmd InitCmd = Cmd::none;
  Cmd Init() { return InitCmd; }
  Cmd Update(const Msg& m) {
    Got.push_back(m);
    auto* k = std::get_if<KeyMsg>(&m);
    return k && k->name == "q" ? Cmd::quit : Cmd::none;
  }
  std::string View() const { return "seen " + std::to_string(Got.size()); }
};

TEST(RunLoop, SizeFirstThenKeysWithARedrawAfterEveryUpdate) {
  ScriptedTerminal t;
  t.CurrentSize = {100, 40};
  t.Reads.push_back(Terminal::Input{"1\x1b[A", false});
  t.Reads.push_back(Terminal::Input{"", true});
  t.Reads.push_back(Terminal::Input{"x", false});
  t.Reads.push_back(Terminal::Input{"q", false});
  t.Reads.push_back(Terminal::Input{"never read", false});
  Recorder r;
  auto st = RunOn(t, r, {.AltScreen = true});
  ASSERT_TRUE(st.has_value()) << st.error().message();

  std::vector<Msg> want = {WindowSizeMsg{100, 40}, KeyMsg{"1"}, KeyMsg{"up"},
                           WindowSizeMsg{100, 40}, KeyMsg{"x"}, KeyMsg{"q"}};
  EXPECT_EQ(r.Got, want);
  EXPECT_EQ(t.Reads.size(), 1u) << "nothing is read after the quit";
  EXPECT_EQ(t.Starts, 1);
  EXPECT_EQ(t.Stops, 1);
  // One frame before the first message, one after each update.
  ASSERT_EQ(t.Frames.size(), 1 + want.size());
  for (size_t i = 0; i < t.Frames.size(); ++i) {
    EXPECT_NE(t.Frames[i].find("seen " + std::to_string(i)), std::string::npos) << t.Frames[i];
  }
}

TEST(RunLoop, ResizeDeliversTheNewSize) {
  // The size changes between the start and the resize notice.
  struct Resizing : ScriptedTerminal {
    int Calls = 0;
    Result<WindowSizeMsg> Size() override {
      return ++Calls == 1 ? WindowSizeMsg{80, 24} : WindowSizeMsg{120, 50};
    }
  } t;
  t.Reads.push_back(Terminal::Input{"", true});
  t.Reads.push_back(Terminal::Input{"q", false});
  Recorder r;
  ASSERT_TRUE(RunOn(t, r).has_value());
  std::vector<Msg> want = {WindowSizeMsg{80, 24}, WindowSizeMsg{120, 50}, KeyMsg{"q"}};
  EXPECT_EQ(r.Got, want);
}

TEST(RunLoop, ErrorsEndTheRunAndTheTerminalIsGivenBack) {
  {
    ScriptedTerminal t;
    t.Reads.push_back(Error("reading terminal input: end of input"));
    Recorder r;
    auto st = RunOn(t, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "reading terminal input: end of input");
    EXPECT_EQ(t.Stops, 1);
  }
  {
    ScriptedTerminal t;
    t.StartStatus = Error("standard input is not a terminal");
    Recorder r;
    auto st = RunOn(t, r);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "standard input is not a terminal");
    EXPECT_EQ(t.Stops, 0) << "nothing to give back";
    EXPECT_TRUE(t.Frames.empty());
  }
  {
    // A terminal that cannot tell its size still runs, without a size message.
    ScriptedTerminal t;
    t.SizeFails = true;
    t.Reads.push_back(Terminal::Input{"q", false});
    Recorder r;
    ASSERT_TRUE(RunOn(t, r).has_value());
    EXPECT_EQ(r.Got, std::vector<Msg>{KeyMsg{"q"}});
  }
  {
    ScriptedTerminal t;
    Recorder r;
    r.InitCmd = Cmd::quit;
    ASSERT_TRUE(RunOn(t, r).has_value());
    EXPECT_TRUE(r.Got.empty());
    EXPECT_EQ(t.Stops, 1);
  }
}

TEST(Screen, AlternateScreenFramesRedrawFromTheTop) {
  Screen s(true);
  // Cut to the width (a wide character that would straddle the edge is left out), the
  // reset at each line end keeps colours from running into the cleared rest of the line.
  EXPECT_EQ(s.Frame("ab\ncdef\nxy日", {3, 5}),
            "\x1b[H"
            "ab\x1b[0m\x1b[K\r\n"
            "cde\x1b[0m\r\n"
            "xy\x1b[0m\x1b[K"
            "\r\n\x1b[J");
  // Taller than the screen: the bottom lines stay.
  EXPECT_EQ(s.Frame("1\n2\n3\n4", {5, 2}), "\x1b[H3\x1b[0m\x1b[K\r\n4\x1b[0m\x1b[K");
  // Escape codes take no cells.
  EXPECT_EQ(s.Frame("\x1b[1mabc\x1b[0m", {3, 1}), "\x1b[H\x1b[1mabc\x1b[0m\x1b[0m");
  EXPECT_NE(s.EnterSequence().find("\x1b[?1049h"), std::string::npos);
  EXPECT_NE(s.LeaveSequence().find("\x1b[?1049l"), std::string::npos);
}

TEST(Screen, InlineFramesRedrawInPlace) {
  Screen s(false);
  EXPECT_EQ(s.Frame("a\nb\nc", {10, 10}),
            "\ra\x1b[0m\x1b[K\r\nb\x1b[0m\x1b[K\r\nc\x1b[0m\x1b[K\r\n\x1b[J\x1b[A");
  // Back up to the first line of the previous frame.
  EXPECT_EQ(s.Frame("d", {10, 10}), "\r\x1b[2Ad\x1b[0m\x1b[K\r\n\x1b[J\x1b[A");
  EXPECT_EQ(s.EnterSequence().find("\x1b[?1049h"), std::string::npos);
}

}  // namespace
}  // namespace brisvane::term
