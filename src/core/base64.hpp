#pragma once
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace brisvane::base64 {

// Standard alphabet with padding.
std::string Encode(std::string_view data);
void AppendEncoded(std::string& out, std::string_view data);
// Standard alphabet, padding required; line breaks (CR, LF) are skipped.
Result<std::string> Decode(std::string_view text);

}  // namespace brisvane::base64
