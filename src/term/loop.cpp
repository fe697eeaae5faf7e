#include "term/program.hpp"

#include <utility>

#include "term/keys.hpp"
#include "term/screen.hpp"

namespace brisvane::term {

namespace {

class Loop {
 public:
  Loop(Terminal& t, const Options& opts, const Handlers& h)
      : t_(t), h_(h), screen_(opts.AltScreen) {}

  Status Run() {
    if (h_.Init() == Cmd::quit) return ok();
    BV_TRY(draw(), "");
    // The size is known from the start; a terminal that cannot tell is left at 0 x 0.
    if (auto size = t_.Size()) {
      bool quit = false;
      BV_TRY(deliver(*size, quit), "");
      if (quit) return ok();
    }
    for (;;) {
      BV_TRY_ASSIGN(auto in, t_.Read(), "");
      bool quit = false;
      if (in.Resized) {
        BV_TRY_ASSIGN(auto size, t_.Size(), "");
        BV_TRY(deliver(size, quit), "");
        if (quit) return ok();
      }
      for (auto& key : ParseKeys(in.bytes)) {
        BV_TRY(deliver(std::move(key), quit), "");
        if (quit) return ok();
      }
    }
  }

 private:
  Status deliver(Msg msg, bool& quit) {
    if (auto* ws = std::get_if<WindowSizeMsg>(&msg)) size_ = *ws;
    quit = h_.Update(msg) == Cmd::quit;
    // The screen after the last update is drawn too; leaving the alternate screen hides it,
    // an inline program leaves it behind.
    return draw();
  }

  Status draw() { return t_.Write(screen_.Frame(h_.view(), size_)); }

  Terminal& t_;
  const Handlers& h_;
  Screen screen_;
  WindowSizeMsg size_;
};

}  // namespace

Status RunLoop(Terminal& terminal, const Options& opts, const Handlers& h) {
  BV_TRY(terminal.Start(), "");
  Status st = Loop(terminal, opts, h).Run();
  terminal.Stop();
  return st;
}

}  // namespace brisvane::term
