#pragma once
// The Windows service: `service install [--account NAME]`, `service uninstall` and
// `service run` (what the service manager starts).

namespace brisvane::cli {

// The service's name with the service manager; status reads its state under it.
inline constexpr const char* kServiceName = "brisvane";

// argv as main received it, argv[1] being "service". Returns the process's exit status.
int RunService(int argc, char** argv);

}  // namespace brisvane::cli
