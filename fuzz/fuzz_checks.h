// Properties the fuzzers check, shared with the test suite that replays their inputs.
#ifndef ORVANE_FUZZ_FUZZ_CHECKS_H_
#define ORVANE_FUZZ_FUZZ_CHECKS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::fuzzing {

// Upgrades the first 296 bytes of `data` (zero-padded when shorter) as a 0.99 item and checks
// the result byte by byte against the rule. Returns an empty string, or what was wrong.
std::string CheckItemUpgrade(const std::uint8_t* data, std::size_t size);

// Converts a file made from `data` through the real conversion run, in memory, and compares
// the output, the progress marks and the count of dropped bytes with an independent
// reference. When the first byte is odd the rest follows a 0.99 version word, so that most
// inputs get past the format check; otherwise the rest is the whole file.
std::string CheckConversion(const std::uint8_t* data, std::size_t size);

// What a fuzz target does with a check's result: nothing when it is empty, otherwise tell
// what `target` found and abort, so that libFuzzer saves the input.
void AbortOnProblem(const char* target, const std::string& problem);

}  // namespace orvane::fuzzing

#endif  // ORVANE_FUZZ_FUZZ_CHECKS_H_
