#pragma once
// Internal to the Windows platform files: UTF-8 (ours) to UTF-16 (the system's) and back,
// and the system's text for an error code.

#include <string>
#include <string_view>

namespace brisvane::platform {

// Invalid UTF-8 becomes U+FFFD; so does an unpaired surrogate on the way back.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);
// The system's message for a GetLastError() code, on one line, without a trailing period.
// A "%1" in it (the file the call was about) becomes `subject`, or "the file".
std::string system_message(unsigned long code, std::string_view subject = {});

}  // namespace brisvane::platform
