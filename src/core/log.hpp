#pragma once
// The process log: lines on standard error prefixed with the local date and time
// ("2025/03/01 08:30:05 "), a line feed added when the text has none.

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace brisvane {

void PlogLine(std::string_view text);

template <class... Args>
void Plog(fmt::format_string<Args...> f, Args&&... args) {
  PlogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture the log: the sink receives each text as given (before prefix and line
// feed). Pass an empty function to restore standard error.
void SetLogSink(std::function<void(std::string_view)> sink);

}  // namespace brisvane
