/*
 * Lists the fuzz targets under their corpus names and gives them two helpers: a scratch home
 * folder made once per process, and a check that aborts when an invariant breaks.
 */
#include "targets.hpp"

#include <stdlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/platform.hpp"

namespace brisvane::fuzz {

std::span<const Target> AllTargets() {
  static constexpr std::array<Target, 9> kTargets = {{
      {"backend_answers", BackendAnswers},
      {"failed_row_file", FailedRowFile},
      {"token_file", TokenFile},
      {"config_file", ConfigFile},
      {"mapping_file", MappingFile},
      {"data_url", DataUrl},
      {"time_forms", TimeForms},
      {"connection_string", ConnectionString},
      {"windows1252", Windows1252},
  }};
  return kTargets;
}

void UseScratchHome() {
  static const bool done = [] {
    // A memory file system where there is one: the file targets write on every input.
    std::string base = platform::stat_path("/dev/shm") ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/brisvane-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::fprintf(stderr, "fuzz: cannot create a scratch home folder\n");
      std::abort();
    }
    ::setenv("HOME", tmpl.c_str(), 1);
    // Static because the exit handler captures nothing and runs long after tmpl is gone. It is
    // constructed before the handler is registered, so it is destroyed only after the handler has
    // run.
    static std::string made;
    made = tmpl;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    return true;
  }();
  (void)done;
}

void Check(bool ok, std::string_view what) {
  if (ok) return;
  // A string_view need not end in a zero byte, so its length is passed as the precision.
  std::fprintf(stderr, "fuzz: invariant broken: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace brisvane::fuzz
