// Tests of the direct-write unit: from the kernel's answer, from the blocks of the file system
// and the device, and on a real disk of 4 KiB sectors.
#include "platform/direct_write_unit.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "converter/conversion_run.h"
#include "support/data_file_bytes.h"
#include "support/faulty_file_system.h"
#include "support/host_mounts.h"
#include "support/mark_recorder.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#endif

namespace orvane::platform {
namespace {

// Each row gives one set of facts and the unit they must yield. The rows expect 4096 as the floor,
// raised by whichever told value is larger: 512 and 512 still give 4096, while a memory alignment
// of 16384 gives 16384 although the offset alignment is 512.
TEST(DirectWriteUnit, IsAMultipleOfAPageAndOfEverythingTheHostTells) {
  const struct {
    const char* name;
    // In order: whether the kernel answered, its offset and memory alignments, the file system's
    // block, the device's sector. Where the kernel is silent, the last two decide, so 65536 and
    // 512 give 65536.
    DirectWriteFacts facts;
    // 0 stands for no direct writes: one alignment told as 0 is enough for that, and so is a value
    // too large to believe, such as a sector of 4 MiB.
    std::size_t unit;
  } cases[] = {
      {"the kernel tells 512", {true, 512, 512, 4096, 0}, 4096},
      {"the kernel tells 4 KiB sectors", {true, 4096, 512, 4096, 0}, 4096},
      {"the kernel tells 16 KiB", {true, 16384, 16384, 4096, 0}, 16384},
      {"the kernel tells a 16 KiB memory alignment", {true, 512, 16384, 4096, 0}, 16384},
      {"the kernel tells no direct writes (offset)", {true, 0, 512, 4096, 0}, 0},
      {"the kernel tells no direct writes (memory)", {true, 512, 0, 4096, 0}, 0},
      {"a disk of 4 KiB sectors, the kernel silent", {false, 0, 0, 4096, 4096}, 4096},
      {"a disk of 4 KiB sectors, small blocks", {false, 0, 0, 1024, 4096}, 4096},
      {"a disk of 16 KiB sectors", {false, 0, 0, 4096, 16384}, 16384},
      {"blocks of 64 KiB", {false, 0, 0, 65536, 512}, 65536},
      {"a disk of 512-byte sectors", {false, 0, 0, 4096, 512}, 4096},
      {"nothing told", {false, 0, 0, 0, 0}, 4096},
      {"a sector past any disk's", {false, 0, 0, 4096, std::uint64_t{4} << 20}, 0},
      {"a kernel's answer past any disk's", {true, std::uint64_t{1} << 30, 512, 4096, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectWriteUnit(c.facts), c.unit) << c.name;
}

#if !defined(_WIN32)
TEST(DirectWriteUnit, AFileWrittenDirectlyConvertsOnADiskOfLargeSectors) {
  if (!testing::RunsNatively()) GTEST_SKIP() << "the emulated suites mount no disks";
  testing::ScratchDirectory scratch;
  // Declared after `scratch`, so it is destroyed first, while the directory it is mounted in still
  // exists.
  testing::MountedImage disk("ext4-4k-sectors", scratch, 64);
  if (!testing::MountedForTest(disk)) return;
  struct stat st {};
  ASSERT_EQ(::stat(disk.path().c_str(), &st), 0);
  // Without sectors of 4096 bytes here, the conversion below would prove nothing about large
  // sectors.
  EXPECT_EQ(DeviceLogicalBlock(major(st.st_dev), minor(st.st_dev)), 4096u);

  // Some 600 KB, in direct writes of 64 KiB: the last one is padded to the unit, which a
  // unit of less than the sector would leave the disk to refuse ("Invalid argument").
  std::vector<testing::GroupWithItems> groups;
  for (int g = 0; g < 15; ++g) {
    testing::GroupWithItems group;
    // The 99 matches the number of items pushed below.
    group.group = {"g" + std::to_string(g), "\x01\x02", 99, g, 0, -g};
    for (int i = 0; i < 99; ++i) group.items.push_back({"i" + std::to_string(i), "u", "t", "", i});
    groups.push_back(group);
  }
  const std::string original = testing::DataFile099(groups);
  const std::string expected = testing::ConvertReference(original).output;
  // A length off both multiples makes the last write need padding. For example, 600100 bytes run
  // 2084 past a multiple of 4096 and would be padded to 602112.
  ASSERT_NE(expected.size() % 4096, 0u);
  ASSERT_NE(expected.size() % 512, 0u);
  scratch.Write("ext4-4k-sectors/data.ov", original);

  testing::FaultyFileSystem fs;
  testing::MarkRecorder marks;
  converter::DirectWriteSettings settings;
  // With no lower limit, even this small file is written directly.
  settings.fromSize = 0;
  settings.chunk = 64 * 1024;
  converter::ConversionOutcome outcome;
  {
    testing::WorkingDirectory cwd(disk.path());
    outcome = converter::ConvertDataFile("data.ov", marks, fs, settings);
  }
  ASSERT_EQ(outcome.status, converter::ConversionStatus::kConverted)
      << "action " << static_cast<int>(outcome.action) << ", error " << outcome.error;
  // Only direct writes give the file its room beforehand.
  EXPECT_GT(fs.calls(testing::Operation::kResize), 0);
  // An exact match also shows that no padding was left at the file's end.
  EXPECT_EQ(scratch.Read("ext4-4k-sectors/data.ov"), expected);
  EXPECT_EQ(scratch.Read("ext4-4k-sectors/$$backup.ov"), original);
}
#endif

}  // namespace
}  // namespace orvane::platform
