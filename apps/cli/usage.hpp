#pragma once
// Help, version and unknown options. They are answered before the configuration is read, so
// they work whatever state the configuration is in.

#include <optional>
#include <string_view>

namespace brisvane::cli {

inline constexpr std::string_view kVersionLine = "brisvane-cli 0.1.0";

// For "--help", "-h", "help", "--version", "version" and any other argument that begins
// with "-" and is no command: prints what it asks for and gives the exit status (2 for an
// unknown option, with the usage on standard error). nullopt for everything else.
std::optional<int> RunInfoArgument(std::string_view arg);

// Prints the message and the usage on standard error; the exit status of a usage error (2).
int UsageError(std::string_view message);

}  // namespace brisvane::cli
