// The real executable on an x86-64 processor without AVX2, as qemu-x86_64 shows one: the run
// chooses the forms that processor has, and gives the same bytes.
#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/data_file_bytes.h"
#include "support/host_mounts.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"

namespace orvane::converter {
namespace {

// A field of `width` bytes, none of them zero but the one at `terminator` (none where it lies
// past the field), with other bytes after it that the upgrade must clear.
std::string FieldWithTerminatorAt(std::size_t width, std::size_t terminator) {
  std::string field;
  for (std::size_t i = 0; i < width; ++i) {
    field.push_back(i == terminator ? '\0' : static_cast<char>('a' + (i * 7 + terminator) % 26));
  }
  return field;
}

// Items whose every text field has its terminator at each position in turn, and at none.
std::vector<testing::GroupWithItems> EveryTerminator() {
  testing::GroupWithItems group;
  for (std::size_t at = 0; at <= 128; ++at) {
    testing::Item item;
    item.text1 = FieldWithTerminatorAt(80, at);
    item.text2 = FieldWithTerminatorAt(80, 79 - at % 80);
    item.text3 = FieldWithTerminatorAt(90, at);
    item.text4 = FieldWithTerminatorAt(30, at);
    item.word1 = static_cast<std::int32_t>(at);
    item.word2 = -static_cast<std::int32_t>(at);
    item.word3 = 7;
    item.word4 = 8;
    group.items.push_back(item);
  }
  group.group.text = "every terminator";
  group.group.itemCount = static_cast<std::int32_t>(group.items.size());
  return {group};
}

#if defined(__x86_64__)
constexpr bool kX86_64 = true;
#else
constexpr bool kX86_64 = false;
#endif

// Westmere: SSE4.2, no AVX at all. The executable's AVX2 form must never run there.
TEST(OlderProcessor, AProcessorWithoutAvx2GetsTheSameBytes) {
  if (!kX86_64) GTEST_SKIP() << "the forms chosen by the processor are x86-64's";
  if (!testing::RunsNatively()) GTEST_SKIP() << "the tool already runs under an emulator";
  if (!testing::kStraceWorks) GTEST_SKIP() << "a sanitizer's runtime does not run under qemu";
  if (!testing::HaveProgram("qemu-x86_64")) GTEST_SKIP() << "needs qemu-x86_64 (qemu-user)";
  const std::string original = testing::DataFile099(EveryTerminator());
  const testing::ReferenceConversion expected = testing::ConvertReference(original);
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", original);
  testing::ToolOptions options;
  options.workingDirectory = scratch.path();
  options.wrapper = {"qemu-x86_64", "-cpu", "Westmere"};
  const testing::ToolRun run = testing::RunTool({"data.ov"}, options);
  EXPECT_EQ(run.signal, 0) << "an instruction the processor lacks ends the run";
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_EQ(run.output, expected.marks + "Done...\n");
  EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  EXPECT_TRUE(scratch.Read("data.ov") == expected.output) << "the converted file";
  EXPECT_TRUE(scratch.Read("$$backup.ov") == original) << "the backup";
}

}  // namespace
}  // namespace orvane::converter
