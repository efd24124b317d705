// libFuzzer target: the item upgrade on arbitrary record bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzzing::AbortOnProblem("item upgrade", orvane::fuzzing::CheckItemUpgrade(data, size));
  return 0;
}
