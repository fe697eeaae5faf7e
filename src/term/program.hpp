#pragma once
// A small full-screen program loop: a model with Init, Update and View is driven by key and
// window-size messages, and after every update its View is drawn as the whole screen.
//
//   struct Counter {
//     term::Cmd Init() { return term::Cmd::none; }
//     term::Cmd Update(const term::Msg& msg);   // changes the model in place
//     std::string View() const;
//   };
//   Status st = term::Run(counter, {.AltScreen = true});

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "core/error.hpp"

namespace brisvane::term {

// A key press, named as text: a printable key is its character ("1", "q"), several
// characters that arrived in one read are one message with the whole text ("12"), control
// keys are "ctrl+c", "enter", "tab", "esc", "backspace", "up", "f1" and so on, and a key
// pressed with Alt (sent as ESC before it) gets "alt+" in front ("alt+q").
struct KeyMsg {
  std::string name;
  bool operator==(const KeyMsg&) const = default;
};

// The terminal's size in character cells: sent once at the start and after every resize.
struct WindowSizeMsg {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSizeMsg&) const = default;
};

using Msg = std::variant<KeyMsg, WindowSizeMsg>;

// What Init and Update ask of the loop: nothing, or to end the run after this update.
enum class Cmd { none, quit };

template <class M>
concept Model = requires(M& m, const M& cm, const Msg& msg) {
  { m.Init() } -> std::same_as<Cmd>;
  { m.Update(msg) } -> std::same_as<Cmd>;
  { cm.View() } -> std::convertible_to<std::string>;
};

struct Options {
  // Draw in the terminal's alternate screen, so the previous content comes back at the end.
  bool AltScreen = false;
};

// The terminal as the loop sees it. The console is the real one; tests script their own.
class Terminal {
 public:
  struct Input {
    std::string bytes;     // as one read delivered them
    bool Resized = false;  // the window size changed
  };
  virtual ~Terminal() = default;
  virtual Status Start() = 0;
  // Gives the terminal back; called once after a successful Start, whatever happened.
  virtual void Stop() = 0;
  virtual Result<WindowSizeMsg> Size() = 0;
  // Blocks until input or a resize; an error (end of input included) ends the run.
  virtual Result<Input> Read() = 0;
  virtual Status Write(std::string_view data) = 0;
};

// The process's console: raw input, standard output, given back on every way out.
std::unique_ptr<Terminal> NewConsole(const Options& opts);

struct Handlers {
  std::function<Cmd()> Init;
  std::function<Cmd(const Msg&)> Update;
  std::function<std::string()> view;
};

// Runs until Init or an update returns Cmd::quit (success) or the terminal fails (its error).
Status RunLoop(Terminal& terminal, const Options& opts, const Handlers& h);

template <Model M>
Status RunOn(Terminal& terminal, M& model, const Options& opts = {}) {
  return RunLoop(terminal, opts,
                 {[&] { return model.Init(); }, [&](const Msg& m) { return model.Update(m); },
                  [&] { return std::string(model.View()); }});
}

template <Model M>
Status Run(M& model, const Options& opts = {}) {
  auto console = NewConsole(opts);
  return RunOn(*console, model, opts);
}

}  // namespace brisvane::term
