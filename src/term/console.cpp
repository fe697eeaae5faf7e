/*
 * Connects the program loop's Terminal interface to a platform console session. Start opens the
 * session with the enter and leave sequences of a Screen, and reading, writing and sizing then go
 * through that session until Stop closes it.
 */
#include "term/program.hpp"

#include <memory>

#include "platform/terminal.hpp"
#include "term/screen.hpp"

namespace brisvane::term {

namespace {

class Console final : public Terminal {
 public:
  explicit Console(const Options& opts) : screen_(opts.AltScreen) {}

  Status Start() override {
    BV_TRY_ASSIGN(session_,
                  platform::ConsoleSession::open(screen_.EnterSequence(), screen_.LeaveSequence()),
                  "");
    return ok();
  }
  void Stop() override {
    if (session_) session_->close();
  }
  Result<WindowSizeMsg> Size() override {
    BV_TRY_ASSIGN(auto s, session_->size(), "");
    return WindowSizeMsg{s.width, s.height};
  }
  Result<Input> Read() override {
    BV_TRY_ASSIGN(auto in, session_->read(), "");
    return Input{std::move(in.bytes), in.resized};
  }
  Status Write(std::string_view data) override { return session_->write(data); }

 private:
  Screen screen_;
  // Null until Start succeeds. Stop allows for that, but Size, Read and Write dereference it and
  // need a successful Start first.
  std::unique_ptr<platform::ConsoleSession> session_;
};

}  // namespace

std::unique_ptr<Terminal> NewConsole(const Options& opts) {
  return std::make_unique<Console>(opts);
}

}  // namespace brisvane::term
