// libFuzzer's entry point for one target, chosen at build time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "targets.hpp"

#ifndef BV_FUZZ_TARGET
#error "BV_FUZZ_TARGET names the target function"
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brisvane::fuzz::BV_FUZZ_TARGET(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
