// Every kept input of every fuzz target (seeds and the inputs of crashes found and fixed)
// runs through its target here, in the ordinary sanitized build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "targets.hpp"

namespace brisvane::fuzz {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FuzzRegression, EveryKeptInputPasses) {
  size_t inputs = 0;
  for (const Target& t : AllTargets()) {
    const fs::path dir = fs::path("corpus") / std::string(t.name);
    ASSERT_TRUE(fs::is_directory(dir)) << "no inputs for " << t.name;
    size_t mine = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      t.Run(readAll(entry.path()));
      ++mine;
    }
    EXPECT_GT(mine, 0u) << t.name;
    inputs += mine;
  }
  std::printf("fuzz regression: %zu kept inputs\n", inputs);
}

}  // namespace
}  // namespace brisvane::fuzz
