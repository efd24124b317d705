// The run uses the sizes and counts that tunables.h gives, as a test file system records them.
#include "converter/tunables.h"

#include <dirent.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "converter/direct_writer.h"
#include "support/data_file_bytes.h"
#include "support/reference_conversion.h"
#include "support/scratch_conversion.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using SizedCall = testing::FaultyFileSystem::SizedCall;

// The shipped values, written out here rather than taken from the header, so that a change
// to the header shows as a failure and is made here too, on purpose.
constexpr std::size_t kShippedBufferSize = 262144;            // 256 KiB
constexpr std::uint64_t kShippedWriteBehindWindow = 8388608;  // 8 MiB
constexpr std::uint64_t kShippedDirectWritesFrom = 16777216;  // 16 MiB
constexpr std::size_t kShippedDirectWriteChunk = 8388608;     // 8 MiB
constexpr std::size_t kShippedWritesInFlight = 4;

// A data file of `groups` groups of 100 items each: 4 + 29,648 bytes per group, so that 565
// groups fall 26 KB short of 16 MiB and 566 pass it by 3.5 KB.
std::string DataFileOfGroups(int groups) {
  std::vector<testing::GroupWithItems> all;
  for (int g = 0; g < groups; ++g) {
    testing::GroupWithItems group;
    group.group = {"g" + std::to_string(g), "\x01\x02"s, 100, g, 0, -g};
    for (int i = 0; i < 100; ++i) {
      group.items.push_back({"i" + std::to_string(i), "u"s, "t"s, ""s, i, g, -i, 7});
    }
    all.push_back(group);
  }
  return testing::DataFile099(all);
}

// The threads of this process, as the host lists them.
int ThreadCount() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  (void)::closedir(tasks);
  return count;
}

// What a run asked of the file system, call by call.
struct Recorded {
  std::mutex mutex;
  std::vector<std::size_t> reads;
  std::vector<std::size_t> writes;
  std::vector<std::size_t> writesAt;
  std::vector<std::size_t> workerWritesAt;
  int threadsAtFirstWorkerWrite = 0;
};

void Record(testing::FaultyFileSystem& fs, Recorded* recorded) {
  const std::thread::id caller = std::this_thread::get_id();
  fs.WatchSizes([recorded, caller](SizedCall call, std::size_t size) {
    std::lock_guard<std::mutex> lock(recorded->mutex);
    switch (call) {
      case SizedCall::kRead:
        recorded->reads.push_back(size);
        break;
      case SizedCall::kWrite:
        recorded->writes.push_back(size);
        break;
      case SizedCall::kWriteAt:
        recorded->writesAt.push_back(size);
        if (std::this_thread::get_id() != caller) {
          // Every worker is made before the first write is handed over.
          if (recorded->workerWritesAt.empty()) recorded->threadsAtFirstWorkerWrite = ThreadCount();
          recorded->workerWritesAt.push_back(size);
        }
        break;
    }
  });
}

std::size_t Largest(const std::vector<std::size_t>& sizes) {
  std::size_t largest = 0;
  for (std::size_t size : sizes) largest = size > largest ? size : largest;
  return largest;
}

TEST(Tunables, AFileJustBelowTheThresholdIsReadAndWrittenInBuffersOfTheShippedSize) {
  const std::string original = DataFileOfGroups(565);
  ASSERT_LT(original.size(), kShippedDirectWritesFrom);
  ASSERT_GT(original.size(), kShippedDirectWritesFrom - 32768);
  testing::ScratchConversion run;
  run.scratch.Write("data.ov", original);
  Recorded recorded;
  Record(run.fs, &recorded);
  const ConversionOutcome outcome = run.Convert();
  ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
  EXPECT_EQ(run.scratch.Read("data.ov"), testing::ConvertReference(original).output);
  // No direct writes below the threshold: the file goes through the cache, in writes of the
  // output buffer's size, read in reads of the input buffer's.
  EXPECT_EQ(run.fs.calls(testing::Operation::kDirect), 0);
  EXPECT_TRUE(recorded.writesAt.empty());
  EXPECT_EQ(Largest(recorded.reads), kShippedBufferSize);
  EXPECT_EQ(Largest(recorded.writes), kShippedBufferSize);
  // Each window of the write-behind is started on its way by the write that fills it: at
  // least a window, and less than one more write.
  std::vector<std::uint64_t> started;
  for (const auto& call : run.fs.rangeCalls()) {
    if (call.kind == testing::FaultyFileSystem::RangeCall::Kind::kStartWriteback)
      started.push_back(call.size);
  }
  ASSERT_EQ(started.size(), 2u);
  for (std::uint64_t size : started) {
    EXPECT_GE(size, kShippedWriteBehindWindow);
    EXPECT_LT(size, kShippedWriteBehindWindow + kShippedBufferSize);
  }
}

TEST(Tunables, AFileAtTheThresholdIsWrittenInShippedChunksWithTheShippedWritesInFlight) {
  const std::string original = DataFileOfGroups(566);
  ASSERT_GE(original.size(), kShippedDirectWritesFrom);
  ASSERT_LT(original.size(), kShippedDirectWritesFrom + 32768);
  // The host's own direct writes where this directory's file system has them; elsewhere
  // (tmpfs, the emulators) a file system that takes them and keeps them in its cache.
  const bool hostTakesDirectWrites = testing::DirectWritesTakenHere();
  testing::ScratchConversion run;
  if (!hostTakesDirectWrites) run.fs.PretendDirectWrites(4096);
  const int threadsBefore = ThreadCount();
  ASSERT_GT(threadsBefore, 0) << "/proc/self/task cannot be listed";
  run.scratch.Write("data.ov", original);
  Recorded recorded;
  Record(run.fs, &recorded);
  const ConversionOutcome outcome = run.Convert();
  ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
  const std::string expected = testing::ConvertReference(original).output;
  EXPECT_EQ(run.scratch.Read("data.ov"), expected);
  // About 21 MiB: the caller writes the first chunk itself, a worker the second, a worker the
  // rest, padded.
  ASSERT_GT(expected.size(), 2 * kShippedDirectWriteChunk);
  ASSERT_EQ(recorded.writesAt.size(), 3u);
  EXPECT_EQ(recorded.writesAt[0], kShippedDirectWriteChunk);
  ASSERT_EQ(recorded.workerWritesAt.size(), 2u);
  EXPECT_EQ(recorded.workerWritesAt[0], kShippedDirectWriteChunk);
  EXPECT_LT(recorded.workerWritesAt[1], kShippedDirectWriteChunk);
  EXPECT_TRUE(recorded.writes.empty());
  // One worker per write in flight, all there while the first is written.
  EXPECT_EQ(recorded.threadsAtFirstWorkerWrite - threadsBefore,
            static_cast<int>(kShippedWritesInFlight));
  EXPECT_EQ(Largest(recorded.reads), kShippedBufferSize);
}

}  // namespace
}  // namespace orvane::converter
