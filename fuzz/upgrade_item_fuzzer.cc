// libFuzzer target: the item upgrade on arbitrary record bytes.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string problem = orvane::fuzzing::CheckItemUpgrade(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "item upgrade: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
