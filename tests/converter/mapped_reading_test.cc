// Tests of the records read through mapped windows, in memory: their bytes across windows, and
// a change or a failed page beneath a window told before a record made from it can stand.
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/buffered_io.h"
#include "converter/conversion_run.h"
#include "support/data_file_bytes.h"
#include "support/mark_recorder.h"
#include "support/memory_file_system.h"
#include "support/reference_conversion.h"

namespace orvane::converter {
namespace {

using platform::FileHandle;
using platform::SysResult;
using testing::MemoryFileSystem;

// Bytes that differ from one offset to the next and from zero, so that a byte from the wrong
// place or a page read as zeros shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(1 + (i * 7 + i / 251) % 253);
  return bytes;
}

struct WindowCase {
  const char* name;
  std::size_t fileSize;
  std::size_t window;
  std::size_t alignment;
  std::size_t record;
  std::size_t buffer;
};

class MappedWindows : public ::testing::TestWithParam<WindowCase> {};

// Records read from windows are the file's bytes in order, whole, with the end that forms no
// record counted; a record that straddles two windows comes whole from the second.
TEST_P(MappedWindows, EveryRecordIsTheFilesBytesAcrossWindows) {
  const WindowCase& c = GetParam();
  const std::string bytes = Pattern(c.fileSize);
  MemoryFileSystem fs;
  fs.Put("data.ov", bytes);
  fs.OfferMappings(c.window, c.alignment);
  FileHandle file;
  ASSERT_TRUE(fs.OpenForReading("data.ov", &file).ok());
  ByteBuffer buffer(c.buffer);
  ASSERT_NE(buffer.data(), nullptr);
  std::string taken;
  {
    RecordReader reader(fs, file, buffer);
    ASSERT_TRUE(reader.MapIfOffered(bytes.size()));
    for (;;) {
      const unsigned char* record = nullptr;
      ASSERT_TRUE(reader.Take(c.record, &record).ok());
      if (record == nullptr) break;
      taken.append(reinterpret_cast<const char*>(record), c.record);
    }
    const std::size_t whole = c.fileSize / c.record * c.record;
    EXPECT_EQ(taken, bytes.substr(0, whole));
    EXPECT_EQ(reader.droppedBytes(), c.fileSize - whole);
    EXPECT_FALSE(reader.fileChanged());
    // Past the end nothing more is mapped, and the window of the end is gone already.
    const unsigned char* record = nullptr;
    ASSERT_TRUE(reader.Take(c.record, &record).ok());
    EXPECT_EQ(record, nullptr);
    EXPECT_FALSE(fs.windowLive());
    // The first window is mapped before any record is asked for, the others as they are
    // reached: no more windows than the file's bytes need, one more for each record that
    // straddles two, or one that a record is longer than.
    EXPECT_GE(fs.windowsMapped(), 1);
    EXPECT_LE(fs.windowsMapped(), static_cast<int>(c.fileSize / c.record + 1));
  }
  EXPECT_FALSE(fs.windowLive());
  EXPECT_TRUE(fs.Close(file).ok());
}

INSTANTIATE_TEST_SUITE_P(
    MappedReading, MappedWindows,
    ::testing::Values(WindowCase{"OneWindow", 10000, 16384, 4096, 296, 4096},
                      WindowCase{"RecordsStraddleEveryWindow", 30000, 4096, 4096, 296, 1024},
                      WindowCase{"WindowsOfSmallPages", 30000, 1024, 512, 296, 600},
                      WindowCase{"ARecordLongerThanAWindow", 20000, 512, 512, 700, 4096},
                      WindowCase{"EndsOnAWindow", 8192, 4096, 4096, 1024, 2048},
                      WindowCase{"ShorterThanARecord", 100, 4096, 4096, 296, 4096}),
    [](const ::testing::TestParamInfo<WindowCase>& param) { return param.param.name; });

TEST(MappedReading, AHostThatOffersNoMappingIsRead) {
  const std::string bytes = Pattern(5000);
  MemoryFileSystem fs;
  fs.Put("data.ov", bytes);
  FileHandle file;
  ASSERT_TRUE(fs.OpenForReading("data.ov", &file).ok());
  ByteBuffer buffer(4096);
  RecordReader reader(fs, file, buffer);
  EXPECT_FALSE(reader.MapIfOffered(bytes.size()));
  std::string taken;
  for (const unsigned char* record = nullptr;;) {
    ASSERT_TRUE(reader.Take(1000, &record).ok());
    if (record == nullptr) break;
    taken.append(reinterpret_cast<const char*>(record), 1000);
  }
  EXPECT_EQ(taken, bytes);
  EXPECT_EQ(fs.windowsMapped(), 0);
  EXPECT_TRUE(fs.Close(file).ok());
}

struct ChangeCase {
  const char* name;
  std::size_t fileSize;
  std::size_t window;
  std::size_t buffer;
  std::size_t cutAfter;  // Bytes taken before the file is changed beneath the window.
  std::size_t cutTo;     // What it is cut short to; 0: a page from cutAfter on fails instead.
};

class ChangedBeneathAWindow : public ::testing::TestWithParam<ChangeCase> {};

// A file cut short beneath a window makes the loads past its new end read zeros. The reader
// fails at its next batch, as a change where the file was cut and as a failed read where a page
// the file still holds failed, and delivers no record after the batch it was in; at the end
// of the file the failure comes instead of the end.
TEST_P(ChangedBeneathAWindow, FailsAtTheNextBatchAndDeliversNoMore) {
  const ChangeCase& c = GetParam();
  const std::size_t kRecord = 100;
  const std::string bytes = Pattern(c.fileSize);
  MemoryFileSystem fs;
  fs.Put("data.ov", bytes);
  fs.OfferMappings(c.window, 4096);
  FileHandle file;
  ASSERT_TRUE(fs.OpenForReading("data.ov", &file).ok());
  ByteBuffer buffer(c.buffer);
  RecordReader reader(fs, file, buffer);
  ASSERT_TRUE(reader.MapIfOffered(bytes.size()));
  std::size_t taken = 0;
  SysResult failed = SysResult::Ok();
  for (;;) {
    if (taken == c.cutAfter) {
      if (c.cutTo != 0) {
        fs.CutShortBeneathWindow("data.ov", c.cutTo);
      } else {
        fs.FailWindowFrom(c.cutAfter);
      }
    }
    const unsigned char* record = nullptr;
    failed = reader.Take(kRecord, &record);
    if (!failed.ok()) break;
    ASSERT_NE(record, nullptr) << "the end came instead of the failure, after " << taken;
    taken += kRecord;
  }
  EXPECT_EQ(failed.error(), EIO);
  EXPECT_EQ(reader.fileChanged(), c.cutTo != 0);
  // Whatever was delivered after the change lay in the batch that was being taken from.
  EXPECT_LE(taken, c.cutAfter + c.buffer);
  EXPECT_TRUE(fs.Close(file).ok());
}

INSTANTIATE_TEST_SUITE_P(
    MappedReading, ChangedBeneathAWindow,
    ::testing::Values(ChangeCase{"CutShortInTheMiddle", 40000, 16384, 1000, 3000, 5000},
                      ChangeCase{"CutShortToNothing", 40000, 16384, 1000, 3000, 1},
                      ChangeCase{"CutShortInTheLastBatch", 3000, 16384, 4096, 3000, 2000},
                      ChangeCase{"CutShortInALaterWindow", 40000, 8192, 1000, 9000, 12000},
                      ChangeCase{"AFailedPage", 40000, 16384, 1000, 3000, 0},
                      ChangeCase{"AFailedPageInTheLastBatch", 3000, 16384, 4096, 2900, 0}),
    [](const ::testing::TestParamInfo<ChangeCase>& param) { return param.param.name; });

// The data file size from which the run maps, written out here rather than taken from
// tunables.h, so that a change there shows as a failure and is made here too, on purpose.
constexpr std::uint64_t kShippedMappedReadsFrom = 16777216;  // 16 MiB

// A data file of `groups` groups of 100 items each: 4 + 29,648 bytes per group, so that 565
// groups fall 26 KB short of 16 MiB and 566 pass it by 3.5 KB.
std::string DataFileOfGroups(int groups) {
  std::vector<testing::GroupWithItems> all;
  for (int g = 0; g < groups; ++g) {
    testing::GroupWithItems group{{"group" + std::to_string(g), "", 100, g, 1, 2}, {}};
    for (int i = 0; i < 100; ++i) {
      group.items.push_back({"item" + std::to_string(i), "a", "b", "c", g, i, 3, 4});
    }
    all.push_back(group);
  }
  return testing::DataFile099(all);
}

constexpr std::size_t kRunWindow = std::size_t{1} << 20;

// Through the whole run: a mapped input gives the converted file byte for byte, and one just
// below the size from which the run maps is read.
TEST(MappedReading, ALargeInputIsMappedAndConvertedExactlyAndASmallerOneIsRead) {
  for (const int groups : {566, 565}) {
    SCOPED_TRACE(groups);
    const std::string original = DataFileOfGroups(groups);
    const bool mapped = original.size() >= kShippedMappedReadsFrom;
    ASSERT_EQ(mapped, groups == 566);
    const testing::ReferenceConversion expected = testing::ConvertReference(original);
    MemoryFileSystem fs;
    fs.Put("data.ov", original);
    fs.OfferMappings(kRunWindow, 4096);
    testing::MarkRecorder marks;
    const ConversionOutcome outcome = ConvertDataFile("data.ov", marks, fs);
    ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
    EXPECT_TRUE(fs.Content("data.ov") == expected.output) << "the converted file";
    EXPECT_TRUE(fs.Content("$$backup.ov") == original) << "the backup";
    EXPECT_EQ(marks.marks, expected.marks);
    if (mapped) {
      EXPECT_GE(fs.windowsMapped(), static_cast<int>(original.size() / kRunWindow));
    } else {
      EXPECT_EQ(fs.windowsMapped(), 0);
    }
    EXPECT_FALSE(fs.windowLive());
  }
}

// Where the first window cannot be had, the file is read from its start instead.
TEST(MappedReading, WithoutRoomForAWindowTheInputIsRead) {
  const std::string original = DataFileOfGroups(566);
  MemoryFileSystem fs;
  fs.Put("data.ov", original);
  fs.OfferMappings(kRunWindow, 4096);
  fs.FailWindows(ENOMEM);
  testing::MarkRecorder marks;
  const ConversionOutcome outcome = ConvertDataFile("data.ov", marks, fs);
  ASSERT_EQ(outcome.status, ConversionStatus::kConverted);
  EXPECT_TRUE(fs.Content("data.ov") == testing::ConvertReference(original).output);
  EXPECT_TRUE(fs.Content("$$backup.ov") == original);
  EXPECT_EQ(fs.windowsMapped(), 0);
}

// One cut short beneath a window fails as changed during the conversion, and leaves the data
// file as it now is and nothing else: in the first window, a middle one and the last.
TEST(MappedReading, AnInputCutShortBeneathTheWindowFailsAsChanged) {
  const std::string original = DataFileOfGroups(566);
  int windows = 0;
  {
    MemoryFileSystem fs;
    fs.Put("data.ov", original);
    fs.OfferMappings(kRunWindow, 4096);
    testing::MarkRecorder marks;
    ASSERT_EQ(ConvertDataFile("data.ov", marks, fs).status, ConversionStatus::kConverted);
    windows = fs.windowsMapped();
  }
  ASSERT_GE(windows, 3);
  for (int cutIn : {1, windows / 2, windows}) {
    SCOPED_TRACE(cutIn);
    MemoryFileSystem fs;
    fs.Put("data.ov", original);
    fs.OfferMappings(kRunWindow, 4096);
    bool cut = false;
    fs.OnEveryCall([&](const char* call) {
      // At the first check of the window's loads, the file is cut short a little way in.
      if (!cut && fs.windowLive() && fs.windowsMapped() == cutIn &&
          std::string(call) == "check mapped loads") {
        cut = true;
        fs.CutShortBeneathWindow("data.ov", static_cast<std::size_t>(fs.windowOffset()) + 100);
      }
    });
    testing::MarkRecorder marks;
    const ConversionOutcome outcome = ConvertDataFile("data.ov", marks, fs);
    fs.OnEveryCall(nullptr);
    ASSERT_TRUE(cut);
    EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
    EXPECT_EQ(outcome.reason, Reason::kDataFileChanged);
    EXPECT_EQ(outcome.path, "data.ov");
    EXPECT_EQ(fs.Names(), std::vector<std::string>{"data.ov"});
    EXPECT_FALSE(fs.windowLive());
  }
}

}  // namespace
}  // namespace orvane::converter
