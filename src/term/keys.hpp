#pragma once
// Turning the bytes of one terminal read into key messages.

#include <string_view>
#include <vector>

#include "term/program.hpp"

namespace brisvane::term {

// Escape sequences and control bytes are one key each; a run of printable characters is
// one key named by the whole run. Unknown escape sequences give no key.
std::vector<KeyMsg> ParseKeys(std::string_view bytes);

}  // namespace brisvane::term
