/*
 * Answers the arguments that need no configuration and holds the usage text they print.
 * RunInfoArgument gives an exit status when it has dealt with the argument and nullopt when the
 * caller must go on with it. Help and version go to standard output with status 0, while refusals
 * pass through UsageError, which writes to standard error and gives 2. Both ways of showing the
 * usage build it with usage().
 */
#include "usage.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "platform/service.hpp"

namespace brisvane::cli {

namespace {

// Raw strings print exactly as laid out here, so line breaks and indentation are part of the
// output. This piece and the tail are passed to fmt as arguments, so a brace in them would need no
// doubling.
constexpr std::string_view kUsageHead = R"(Usage: brisvane-cli [command]

Syncs the workshop's Firebird company databases with the veskar backend.

Commands:
  check         test the configuration, API keys, tokens, backend, databases and
                mapping files; changes nothing
  login         store a backend token for every company that has an API key
  --sync-once   one sync cycle over all companies
  --sync-once --dry-run
                a whole cycle that changes nothing: reads the tables, fetches the
                queue, applies it and rolls back; writes what it would send under
                dry-run/ in the working directory
  --sync        a sync cycle every `interval` seconds until Ctrl+C
  logout        delete the stored tokens
  status [--json]  each company's last cycle, kept rows, token; exit 2 when a
                company failed or is behind (no sync for 3 × interval)
  failed        the rows kept for retry; failed drop COMPANY TABLE KEY...|--all
                [--yes] removes some
  (none)        the dashboard (full screen)
)";

// The service commands exist in every build, so scripts and the README read the same; other
// systems refuse them when run.
constexpr std::string_view kUsageService = R"(  service install [--account NAME]{}
                install the Windows service that runs --sync from the program's
                folder, as LocalSystem or as account NAME (its password is asked for)
  service uninstall{}
                stop the service after its running cycle and remove it
)";

constexpr std::string_view kUsageTail = R"(  help, -h, --help     this text
  version, --version   the version

Configuration file, the first that exists:
  1. .brisvane.yaml in the home folder of the account that runs the agent
     (%USERPROFILE%\.brisvane.yaml on Windows)
  2. .brisvane.yaml in the working directory: the program's folder when the
     service or sync.cmd runs it
  Start from brisvane.yaml, the commented example beside the program.

Environment variables:
  FB_PASSWORD               the Firebird password
  VESKAR_API_KEY_<TENANT>   a company's API key; <TENANT> is its tenant_id in capitals
                            with every character but A-Z and 0-9 as "_"
                            (norte-01: VESKAR_API_KEY_NORTE_01)
  VESKAR_API_KEY            the API key of every company without one of its own

Files:
  <home>/.brisvane/tokens/                  the stored tokens, one file per company
  <home>/.brisvane/sync.log                 one JSON line per table synced (and sync.log.1)
  <home>/.brisvane/failed_inbound*.json     rows the backend rejected, sent again next time
  <home>/.brisvane/outbound_journal_*.json  outbound changes applied, never applied twice
  <home>/.brisvane/status*.json             each company's last cycle, for status
  mappings/outbound/*.yaml                  outbound mapping files, in the working directory
  dry-run/                                  what --sync-once --dry-run would have sent, in
                                            the working directory

Exit status:
  0    done: every company synced (rejected rows are kept and retried) or logged in
  1    the configuration cannot be read or is incomplete; the dashboard failed
  2    a company failed in --sync-once or login (all were still processed); check found
       a problem; an unknown or misplaced option
  130  ended by Ctrl+C (143: terminated)
)";

std::string usage() {
  // Fills both placeholders of the service part, after "install" and after "uninstall"; it is
  // empty where services are supported, so nothing is added there.
  const char* onlyHere = platform::services_supported() ? "" : " (Windows only)";
  // Only the service part is used as a format string, so a literal brace in it must be doubled.
  // fmt::runtime moves the check of its placeholders to run time: a third {} without a third
  // argument would throw instead of failing the build.
  return fmt::format("{}{}{}", kUsageHead,
                     fmt::format(fmt::runtime(kUsageService), onlyHere, onlyHere), kUsageTail);
}

}  // namespace

std::optional<int> RunInfoArgument(std::string_view arg) {
  if (arg == "--help" || arg == "-h" || arg == "help") {
    fmt::print("{}", usage());
    // Pushes the buffered text out before returning, so it does not depend on how the caller ends
    // the process.
    std::fflush(stdout);
    return 0;
  }
  if (arg == "--version" || arg == "version") {
    fmt::print("{}\n", kVersionLine);
    std::fflush(stdout);
    return 0;
  }
  // Reached when --dry-run is itself the argument examined. It must come before the general test
  // below, which would call it an unknown option instead of saying where it belongs.
  if (arg == "--dry-run") {
    return UsageError("--dry-run goes after --sync-once: brisvane-cli --sync-once --dry-run");
  }
  // The two sync commands begin with a dash but are commands, so they are let through to the
  // caller.
  if (arg.starts_with("-") && arg != "--sync" && arg != "--sync-once") {
    return UsageError(fmt::format("unknown option {}", arg));
  }
  // A word without a dash, such as "check" or a misspelt command, also ends here, as does an empty
  // argument; the caller has to judge it.
  return std::nullopt;
}

// Nothing goes to standard output, so a script reading that gets no usage text mixed into its
// data. The message comes first, then an empty line and the usage.
int UsageError(std::string_view message) {
  fmt::print(stderr, "{}\n\n{}", message, usage());
  return 2;
}

}  // namespace brisvane::cli
