// libFuzzer target: a whole conversion of arbitrary input through the real streaming code.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = orvane::fuzzing::CheckConversion(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "conversion: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
