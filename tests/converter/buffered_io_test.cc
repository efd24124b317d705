// Tests of the buffered record I/O: what it asks of the host as a large file goes by.
#include "converter/buffered_io.h"

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/faulty_file_system.h"
#include "support/scratch_directory.h"

namespace orvane::converter {
namespace {

using platform::FileHandle;
using platform::SysResult;
using testing::FaultyFileSystem;
using testing::Operation;
using RangeCall = FaultyFileSystem::RangeCall;
using Kind = RangeCall::Kind;

constexpr std::uint64_t kWindow = 4096;

class BufferedIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path;
    ASSERT_TRUE(fs_.CreateTemporary(scratch_.path() + "/", &path, &file_).ok());
  }
  void TearDown() override {
    if (file_.valid()) {
      EXPECT_TRUE(fs_.Close(file_).ok());
    }
  }

  // Writes `size` bytes to the file, then tells `behind` of them, as the writers do.
  SysResult WriteAndNote(WriteBehind& behind, std::size_t size) {
    const std::string bytes(size, 'x');
    if (SysResult r = fs_.Write(file_, bytes.data(), bytes.size()); !r.ok()) return r;
    return behind.Wrote(size);
  }

  testing::ScratchDirectory scratch_;
  FaultyFileSystem fs_;
  FileHandle file_;
};

TEST_F(BufferedIoTest, EachWindowIsStartedAndTheOneBeforeItFinished) {
  WriteBehind behind(fs_, file_, kWindow);
  // A window is started once at least kWindow bytes are waiting, whole, however the writes
  // fall; the window before it has then had a window's time and is finished.
  for (std::size_t size : {3000u, 3000u, 3000u, 3000u, 10000u, 1000u}) {
    ASSERT_TRUE(WriteAndNote(behind, size).ok());
  }
  // A window is finished from where the one before it began to be cut, at a whole window,
  // so that the host can drop a large page of the cache that held that cut.
  const std::vector<RangeCall> expected = {
      {Kind::kStartWriteback, 0, 6000},
      {Kind::kStartWriteback, 6000, 6000},
      {Kind::kFinishWriteback, 0, 6000},
      {Kind::kStartWriteback, 12000, 10000},
      {Kind::kFinishWriteback, kWindow, 12000 - kWindow},
  };
  EXPECT_EQ(fs_.rangeCalls(), expected);
}

TEST_F(BufferedIoTest, AWritebackFailureIsTheWritersFailure) {
  // The first call starts a window; the third finishes one.
  for (int nth : {1, 3}) {
    SCOPED_TRACE(nth);
    FaultyFileSystem fs;
    fs.FailNth(Operation::kWriteback, nth, EIO);
    WriteBehind behind(fs, file_, kWindow);
    SysResult failure = SysResult::Ok();
    for (int i = 0; i < 10 && failure.ok(); ++i) failure = behind.Wrote(kWindow);
    EXPECT_EQ(failure.error(), EIO);
    EXPECT_EQ(fs.calls(Operation::kWriteback), nth);
  }
}

TEST_F(BufferedIoTest, TheWriterHandsOverEveryByteAndFollowsThemToTheDisk) {
  ByteBuffer buffer(1000);
  ASSERT_NE(buffer.data(), nullptr);
  RecordWriter writer(fs_, file_, buffer, kWindow);
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    const std::string record(300, static_cast<char>('a' + i % 26));
    ASSERT_TRUE(writer.Append(record.data(), record.size()).ok());
    expected += record;
  }
  ASSERT_TRUE(writer.Flush().ok());
  ASSERT_TRUE(fs_.Close(file_).ok());
  file_ = FileHandle{};
  std::vector<std::string> names;
  for (const std::string& name : scratch_.List()) names.push_back(name);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(scratch_.Read(names[0]), expected);
  // Flushes of 900 bytes: windows of 4500 bytes, contiguous from the start.
  const std::vector<RangeCall> calls = {
      {Kind::kStartWriteback, 0, 4500},
      {Kind::kStartWriteback, 4500, 4500},
      {Kind::kFinishWriteback, 0, 4500},
  };
  EXPECT_EQ(fs_.rangeCalls(), calls);
}

TEST_F(BufferedIoTest, TheReaderDropsOnlyWhatItHasDelivered) {
  const std::string bytes(40000, 'r');
  ASSERT_TRUE(fs_.Write(file_, bytes.data(), bytes.size()).ok());
  ASSERT_TRUE(fs_.Close(file_).ok());
  file_ = FileHandle{};
  std::vector<std::string> names;
  for (const std::string& name : scratch_.List()) names.push_back(name);
  ASSERT_EQ(names.size(), 1u);
  FileHandle input;
  ASSERT_TRUE(fs_.OpenForReading(scratch_.PathOf(names[0]), &input).ok());

  ByteBuffer buffer(4096);
  ASSERT_NE(buffer.data(), nullptr);
  RecordReader reader(fs_, input, buffer, kWindow);
  std::uint64_t delivered = 0;
  for (;;) {
    const unsigned char* record = nullptr;
    ASSERT_TRUE(reader.Take(1000, &record).ok());
    // Nothing after what has been delivered may have been given up.
    const std::vector<RangeCall>& calls = fs_.rangeCalls();
    if (!calls.empty()) {
      EXPECT_LE(calls.back().offset + calls.back().size, delivered);
    }
    if (record == nullptr) break;
    delivered += 1000;
  }
  EXPECT_EQ(delivered, 40000u);
  // Windows from the start, each at least a window long and each from the whole window in
  // which the one before it ended (a large page of the cache that held that end is dropped
  // with the next), leaving at most a window and a buffer behind.
  std::uint64_t end = 0;
  for (const RangeCall& call : fs_.rangeCalls()) {
    EXPECT_EQ(call.kind, Kind::kDropCached);
    EXPECT_EQ(call.offset, end - end % kWindow);
    EXPECT_GE(call.size, kWindow);
    end = call.offset + call.size;
  }
  EXPECT_GE(end, delivered - kWindow - buffer.size());
  EXPECT_TRUE(fs_.Close(input).ok());
}

}  // namespace
}  // namespace orvane::converter
