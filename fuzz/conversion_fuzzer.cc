// libFuzzer target: a whole conversion of arbitrary input through the real streaming code.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvane::fuzzing::AbortOnProblem("conversion", orvane::fuzzing::CheckConversion(data, size));
  return 0;
}
