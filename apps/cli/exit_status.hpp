#pragma once
// The process exit statuses of the commands, as a scheduler or a monitor reads them.

namespace brisvane::cli {

constexpr int kExitOk = 0;
// Something failed; everything else was still done.
constexpr int kExitFailures = 2;
// The configuration cannot be loaded or is incomplete.
constexpr int kExitConfig = 1;

}  // namespace brisvane::cli
