#pragma once
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace brisvane::base64 {

// Standard alphabet with padding.
std::string encode(std::string_view data);
void append_encoded(std::string& out, std::string_view data);
// Standard alphabet, padding required; line breaks (CR, LF) are skipped.
Result<std::string> decode(std::string_view text);

}  // namespace brisvane::base64
