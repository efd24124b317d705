// Tests of the converted file written past the cache: the same bytes as through it, a refusal that
// starts again through it, and every failure and interrupt reported with nothing changed.
#include "converter/direct_writer.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#endif

#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "converter/conversion_run.h"
#include "converter/messages.h"
#include "platform/signals.h"
#include "support/data_file_bytes.h"
#include "support/reference_conversion.h"
#include "support/scratch_conversion.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::Operation;

constexpr std::size_t kChunk = 64 * 1024;

// About 600 KB: some twelve chunks of kChunk once converted, in groups of different sizes, so that
// records cross the chunks' ends at different places.
const std::string& Original() {
  static const std::string file = [] {
    std::vector<testing::GroupWithItems> groups;
    for (int g = 0; g < 80; ++g) {
      testing::GroupWithItems group;
      group.group = {
          "group " + std::to_string(g), "\x01\x02"s, g % 7 == 0 ? 0 : 20 + g % 13, g, 0, -g};
      for (int i = 0; i < group.group.itemCount; ++i) {
        group.items.push_back({"item " + std::to_string(i) + "\0junk"s,
                               std::string(static_cast<std::size_t>(i), 'u'), "t3"s, ""s, i, -i, 7,
                               8});
      }
      groups.push_back(group);
    }
    return testing::DataFile099(groups);
  }();
  return file;
}

// Direct writes for any file size, in chunks of `chunk` bytes with `inFlight` of them at once.
DirectWriteSettings Direct(std::size_t chunk = kChunk, std::size_t inFlight = 3) {
  DirectWriteSettings settings;
  settings.fromSize = 0;
  settings.chunk = chunk;
  settings.inFlight = inFlight;
  return settings;
}

DirectWriteSettings ThroughTheCache() {
  DirectWriteSettings settings;
  settings.fromSize = std::numeric_limits<std::uint64_t>::max();
  return settings;
}

// Direct writes for `run`: the host's own where this directory's file system has them, else,
// on POSIX hosts (the emulators give none), a file system that takes them and keeps them in
// its cache, checking their alignment. False where neither can be had (Windows).
bool WithDirectWrites(testing::ScratchConversion& run) {
  static const bool host = testing::DirectWritesTakenHere();
  if (host) return true;
#ifdef _WIN32
  (void)run;
  return false;
#else
  run.fs.PretendDirectWrites(4096);
  return true;
#endif
}

void ExpectConverted(const testing::ScratchConversion& run, const std::string& original) {
  const testing::ReferenceConversion expected = testing::ConvertReference(original);
  EXPECT_EQ(run.scratch.Read("data.ov"), expected.output);
  EXPECT_EQ(run.scratch.Read("$$backup.ov"), original);
  EXPECT_EQ(run.scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
}

void ExpectNothingChanged(const testing::ScratchConversion& run, const std::string& original) {
  EXPECT_EQ(run.scratch.Read("data.ov"), original);
  EXPECT_EQ(run.scratch.List(), std::set<std::string>{"data.ov"});
}

// A way of writing the converted file.
struct Way {
  const char* id;  // For the names of the tests.
  const char* why;
  DirectWriteSettings settings;
  // Direct writes taken by a file system that keeps them in its cache, checking their
  // alignment: the chunks and workers on every POSIX host, the emulated ones included.
  bool pretend = false;
};

const Way kWays[] = {
    {"cache", "through the cache", ThroughTheCache()},
    {"direct", "direct, three in flight", Direct()},
    {"directSmallest", "direct, one in flight, the smallest chunk", Direct(4096, 1)},
    {"directOneChunk", "direct, one chunk larger than the file", Direct(std::size_t{4} << 20, 8)},
    {"directShipped", "direct, the shipped chunks",
     [] {
       DirectWriteSettings settings;
       settings.fromSize = 0;
       return settings;
     }()},
    {"pretend", "direct, three in flight, kept in the cache", Direct(), true},
    {"pretendSmallest", "direct, one in flight, the smallest chunk, kept in the cache",
     Direct(4096, 1), true},
};

// Lengths of the data file: a few short files and the whole file, and a record's worth of
// lengths around the end of the first chunk and of the fifth (where the converted bytes
// cross them).
enum class Lengths : std::size_t {
  kShortAndWhole,
  kAroundTheFirstChunksEnd,
  kAroundTheFifthChunksEnd
};

const char* const kLengthNames[] = {"shortAndWhole", "aroundTheFirstChunksEnd",
                                    "aroundTheFifthChunksEnd"};

void PrintTo(Lengths lengths, std::ostream* out) {
  *out << kLengthNames[static_cast<std::size_t>(lengths)];
}

std::vector<std::size_t> LengthsOf(Lengths which) {
  if (which == Lengths::kShortAndWhole) return {4, 5, 52, 348, 4096, Original().size()};
  const std::size_t output = which == Lengths::kAroundTheFirstChunksEnd ? kChunk : 5 * kChunk;
  // 0.99 bytes grow by about 392/296 in the items: start a little before the crossing.
  const std::size_t around = output * 296 / 392;
  std::vector<std::size_t> lengths;
  for (std::size_t length = around - 600; length < around + 600; length += 37)
    lengths.push_back(length);
  return lengths;
}

// One way of writing and one group of lengths, so that CTest runs them side by side.
using WayAndLengths = std::tuple<std::size_t, Lengths>;

class EveryWayOfWriting : public ::testing::TestWithParam<WayAndLengths> {};

TEST_P(EveryWayOfWriting, GivesTheSameBytesAtEveryLength) {
  const Way& way = kWays[std::get<0>(GetParam())];
#ifdef _WIN32
  if (way.pretend) GTEST_SKIP() << "no direct writes to pretend on this host";
#endif
  for (const std::size_t length : LengthsOf(std::get<1>(GetParam()))) {
    SCOPED_TRACE(std::string(way.why) + ", " + std::to_string(length) + " bytes");
    testing::ScratchConversion run;
    const std::string original = Original().substr(0, length);
    run.scratch.Write("data.ov", original);
#ifndef _WIN32
    if (way.pretend) run.fs.PretendDirectWrites(4096);
#endif
    const ConversionOutcome outcome = run.Convert("data.ov", way.settings);
    ASSERT_EQ(outcome.status, ConversionStatus::kConverted)
        << FailureLine(outcome.action, outcome.reason, outcome.path, outcome.error);
    EXPECT_EQ(testing::DroppedBytes(outcome), testing::ConvertReference(original).dropped);
    ExpectConverted(run, original);
    EXPECT_EQ(run.fs.calls(Operation::kDirect) > 0, way.settings.fromSize == 0);
    if (::testing::Test::HasFailure()) return;
  }
}

std::string NameOf(const ::testing::TestParamInfo<WayAndLengths>& slice) {
  return std::string(kWays[std::get<0>(slice.param)].id) + "_" +
         kLengthNames[static_cast<std::size_t>(std::get<1>(slice.param))];
}

INSTANTIATE_TEST_SUITE_P(DirectWrites, EveryWayOfWriting,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kWays)),
                                            ::testing::Values(Lengths::kShortAndWhole,
                                                              Lengths::kAroundTheFirstChunksEnd,
                                                              Lengths::kAroundTheFifthChunksEnd)),
                         NameOf);

TEST(DirectWrites, ARefusalStartsAgainThroughTheCacheFromTheStart) {
  const struct {
    const char* why;
    Operation operation;
    int error;
    std::size_t length;
    int directCalls;  // Turned on and, after the refusal, off again: 2.
  } refusals[] = {
      {"direct writes refused outright", Operation::kDirect, ENOTSUP, Original().size(), 1},
      {"direct writes refused when asked for", Operation::kDirect, EINVAL, Original().size(), 1},
      {"the first write refused", Operation::kWrite, EINVAL, Original().size(), 2},
      {"the first write refused as unsupported", Operation::kWrite, EOPNOTSUPP, Original().size(),
       2},
      {"the only write, the padded tail, refused", Operation::kWrite, EINVAL, 2000, 2},
      {"no room given beforehand", Operation::kResize, ENOSPC, Original().size(), 1},
  };
  // Whether this directory's file system takes direct writes at all (under some emulators
  // none does): a refused write can only be one past the cache where it does.
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.why);
    testing::ScratchConversion run;
    const std::string original = Original().substr(0, refusal.length);
    run.scratch.Write("data.ov", original);
    // A refused write can only be one past the cache where there are such writes.
    if (!WithDirectWrites(run) && refusal.operation != Operation::kDirect) continue;
    run.fs.FailNth(refusal.operation, 1, refusal.error);
    const ConversionOutcome outcome = run.Convert("data.ov", Direct());
    EXPECT_TRUE(run.fs.failed());
    ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
    EXPECT_EQ(outcome.action, Action::kNone);
    EXPECT_EQ(outcome.reason, Reason::kNone);
    ExpectConverted(run, original);
    // Where the host has no direct writes at all, the first call already said so.
    if (run.fs.calls(Operation::kResize) > 0) {
      EXPECT_EQ(run.fs.calls(Operation::kDirect), refusal.directCalls);
    }
  }
}

TEST(DirectWrites, AFailedOrShortWriteIsReportedAndChangesNothing) {
  // The last write: the tail, padded to whole units.
  const std::size_t converted = testing::ConvertReference(Original()).output.size();
  const int tailWrite = static_cast<int>((converted + kChunk - 1) / kChunk);
  const std::size_t tailBytes = converted % kChunk;
  ASSERT_NE(tailBytes % 4096, 0u);
  const struct {
    const char* why;
    Operation operation;
    int nth;
    int error;         // The failure planted, or 0 for a short write.
    std::size_t keep;  // With a short write: the bytes it takes.
    int reported;      // The error the run must report, 0 for a conversion.
  } cases[] = {
      {"the first write fails", Operation::kWrite, 1, EIO, 0, EIO},
      {"the second write fails", Operation::kWrite, 2, EIO, 0, EIO},
      {"a later write finds the disk full", Operation::kWrite, 5, ENOSPC, 0, ENOSPC},
      {"a later write is too large for the file", Operation::kWrite, 7, EFBIG, 0, EFBIG},
      // Only the first write tells whether the file system takes direct writes at all.
      {"a later write is refused", Operation::kWrite, 3, EINVAL, 0, EINVAL},
      {"the file cannot be cut to its size", Operation::kResize, 2, EIO, 0, EIO},
      {"a write stops inside a unit", Operation::kWrite, 4, 0, 100, EIO},
      {"a write takes nothing", Operation::kWrite, 4, 0, 0, ENOSPC},
      {"the first write stops inside a unit", Operation::kWrite, 1, 0, 5000, EIO},
      {"a write stops at a unit's end and the rest follows", Operation::kWrite, 4, 0, 8192, 0},
      {"the padded tail stops after the tail itself", Operation::kWrite, tailWrite, 0, tailBytes,
       0},
      {"the padded tail stops inside the tail", Operation::kWrite, tailWrite, 0, tailBytes - 1,
       EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", Original());
    if (!WithDirectWrites(run)) GTEST_SKIP() << "no direct writes on this host";
    if (c.error != 0) {
      run.fs.FailNth(c.operation, c.nth, c.error);
    } else {
      run.fs.ShortenNthWrite(c.nth, c.keep);
    }
    // One write in flight, so that the Nth write is the Nth chunk's.
    const ConversionOutcome outcome = run.Convert("data.ov", Direct(kChunk, 1));
    if (c.reported == 0) {
      ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
      ExpectConverted(run, Original());
      continue;
    }
    ASSERT_EQ(outcome.status, ConversionStatus::kFailed);
    EXPECT_EQ(outcome.action, Action::kWriteConvertedFile);
    EXPECT_EQ(outcome.reason, Reason::kNone);
    EXPECT_EQ(outcome.error, c.reported);
    EXPECT_TRUE(outcome.leftovers.empty());
    ExpectNothingChanged(run, Original());
    EXPECT_EQ(run.fs.writesInFlightAtRemoval(), 0);
  }
}

#ifndef _WIN32
TEST(DirectWrites, AnInterruptWhileWritesAreInFlightWaitsForThemAndChangesNothing) {
  platform::InstallInterruptHandlers();
  testing::ScratchConversion run;
  run.scratch.Write("data.ov", Original());
  ASSERT_TRUE(WithDirectWrites(run));
  // A worker's write, slow as on a busy disk, during which the user presses Ctrl-C: it goes
  // to the process, whose main thread alone takes it.
  run.fs.BeforeNth(Operation::kWrite, 3, [] {
    ::kill(::getpid(), SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  const ConversionOutcome outcome = run.Convert("data.ov", Direct());
  platform::ForgetInterrupts();
  ASSERT_EQ(outcome.status, ConversionStatus::kInterrupted);
  EXPECT_EQ(outcome.signal, SIGINT);
  EXPECT_TRUE(outcome.leftovers.empty());
  ExpectNothingChanged(run, Original());
  // The converted file went only once no write to it was going on.
  EXPECT_GE(run.fs.calls(Operation::kRemove), 1);
  EXPECT_EQ(run.fs.writesInFlightAtRemoval(), 0);
  // The run stopped at once: not every chunk was written.
  EXPECT_LT(run.fs.calls(Operation::kWrite), static_cast<int>(Original().size() / kChunk));
}
#endif

}  // namespace
}  // namespace orvane::converter
