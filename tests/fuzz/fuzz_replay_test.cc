// Replays the fuzzers' seed corpus and every input that once found a fault.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/fuzz_checks.h"

namespace orvane::fuzzing {
namespace {

// A directory that can't be opened gives an empty list instead of an exception, so a target may
// lack one of its two directories. Names that start with a dot are skipped, and subdirectories are
// not descended into.
std::vector<std::string> FilesIn(const std::string& directory) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name[0] != '.') files.push_back(entry.path().string());
  }
  return files;
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Replay(const char* target, std::string (*check)(const std::uint8_t*, std::size_t)) {
  int replayed = 0;
  for (const char* kind : {"corpus", "regressions"}) {
    for (const std::string& path :
         FilesIn(std::string(ORVANE_SOURCE_DIR) + "/fuzz/" + kind + "/" + target)) {
      const std::string input = Contents(path);
      // A mismatch prints the returned string and the path without ending the loop, so one run
      // shows every input that fails.
      EXPECT_EQ(check(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), "")
          << path;
      ++replayed;
    }
  }
  // The count spans both directories: one may be empty, but with both empty the test would
  // otherwise pass having checked nothing.
  EXPECT_GT(replayed, 0) << "no inputs for " << target;
}

// The target's name picks the directories, here fuzz/corpus/upgrade_item and
// fuzz/regressions/upgrade_item.
TEST(FuzzReplay, UpgradeItem) { Replay("upgrade_item", CheckItemUpgrade); }
TEST(FuzzReplay, Conversion) { Replay("conversion", CheckConversion); }

}  // namespace
}  // namespace orvane::fuzzing
