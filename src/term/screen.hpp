#pragma once
// Turning a view into the bytes that redraw the screen (internal to term, tested directly).

#include <string>
#include <string_view>

#include "term/program.hpp"

namespace brisvane::term {

class Screen {
 public:
  explicit Screen(bool altScreen) : alt_(altScreen) {}
  // Enter and leave sequences for the console session.
  std::string EnterSequence() const;
  std::string LeaveSequence() const;
  // The whole view drawn over the previous one. Lines are cut to the width; a view taller
  // than the screen loses its top lines, so the bars at the bottom stay visible. A size of
  // 0 means unknown: nothing is cut.
  std::string Frame(std::string_view view, WindowSizeMsg size);

 private:
  bool alt_;
  int drawnLines_ = 0;  // for redrawing in place without the alternate screen
};

}  // namespace brisvane::term
