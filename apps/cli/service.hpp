#pragma once
// The Windows service: `service install [--account NAME]`, `service uninstall` and
// `service run` (what the service manager starts).

namespace brisvane::cli {

// argv as main received it, argv[1] being "service". Returns the process's exit status.
int RunService(int argc, char** argv);

}  // namespace brisvane::cli
