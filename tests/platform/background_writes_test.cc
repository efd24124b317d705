// One write carried to its last byte: a write that stops short at a unit's end is taken up where it
// stopped, one that stops anywhere else fails.
#include "platform/background_writes.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support/faulty_file_system.h"
#include "support/scratch_directory.h"

namespace orvane::platform {
namespace {

using testing::Operation;

// Bytes that differ from one place to the next, so that a piece in the wrong place shows.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

struct Written {
  SysResult result = SysResult::Ok();
  std::string file;  // What the file holds afterwards.
  int writes = 0;
};

// WriteAllAt of `size` bytes of which `needed` count, through a test file system whose
// write number `nth` stops after `keep` bytes, into a new file first filled with dots.
Written WriteThrough(std::size_t size, std::size_t needed, std::size_t alignment, int nth,
                     std::size_t keep) {
  testing::ScratchDirectory scratch;
  testing::FaultyFileSystem fs;
  Written written;
  std::string path;
  FileHandle file;
  FileSystem& host = HostFileSystem();
  EXPECT_TRUE(host.CreateTemporary(scratch.path() + "/", &path, &file).ok());
  EXPECT_TRUE(host.Write(file, std::string(size, '.').data(), size).ok());
  fs.ShortenNthWrite(nth, keep);
  const std::string data = Pattern(size);
  written.result = WriteAllAt(fs, file, 0, reinterpret_cast<const unsigned char*>(data.data()),
                              size, needed, alignment);
  written.writes = fs.calls(Operation::kWrite);
  EXPECT_TRUE(host.Close(file).ok());
  written.file = scratch.Read(path.substr(path.rfind('/') + 1));
  return written;
}

TEST(BackgroundWrites, TheTestFileSystemsShortWriteTakesOnlyTheBytesItReports) {
  // A seam that wrote everything and only said otherwise would let a lost rest go unseen.
  testing::ScratchDirectory scratch;
  testing::FaultyFileSystem fs;
  std::string path;
  FileHandle file;
  ASSERT_TRUE(fs.CreateTemporary(scratch.path() + "/", &path, &file).ok());
  fs.ShortenNthWrite(2, 3);
  const std::string data = "0123456789";
  std::size_t wrote = 0;
  ASSERT_TRUE(fs.WriteAt(file, 0, data.data(), data.size(), &wrote).ok());
  EXPECT_EQ(wrote, data.size());
  ASSERT_TRUE(fs.WriteAt(file, 10, data.data(), data.size(), &wrote).ok());
  EXPECT_EQ(wrote, 3u);
  ASSERT_TRUE(fs.Close(file).ok());
  EXPECT_EQ(scratch.Read(path.substr(path.rfind('/') + 1)), "0123456789012");
}

TEST(BackgroundWrites, AWriteThatStopsShortIsTakenUpAtAUnitsEndAndFailsAnywhereElse) {
  constexpr std::size_t kUnit = 4096;
  const struct {
    const char* why;
    std::size_t size;
    std::size_t needed;
    std::size_t alignment;
    int nth;           // The write that stops short.
    std::size_t keep;  // Where it stops.
    int error;         // 0: the needed bytes are all in the file.
    int writes;
  } cases[] = {
      {"whole at once", 4 * kUnit, 4 * kUnit, kUnit, 0, 0, 0, 1},
      {"stops at a unit's end", 4 * kUnit, 4 * kUnit, kUnit, 1, 2 * kUnit, 0, 2},
      {"stops after its first unit", 4 * kUnit, 4 * kUnit, kUnit, 1, kUnit, 0, 2},
      {"stops before its last unit", 4 * kUnit, 4 * kUnit, kUnit, 1, 3 * kUnit, 0, 2},
      {"stops inside a unit", 4 * kUnit, 4 * kUnit, kUnit, 1, kUnit + 100, EIO, 1},
      {"takes nothing", 4 * kUnit, 4 * kUnit, kUnit, 1, 0, ENOSPC, 1},
      {"padding: stops once the needed bytes are in", 2 * kUnit, kUnit + 5, kUnit, 1, kUnit + 5, 0,
       1},
      {"padding: stops at a unit's end before them", 2 * kUnit, kUnit + 5, kUnit, 1, kUnit, 0, 2},
      {"padding: stops inside the needed bytes", 2 * kUnit, kUnit + 5, kUnit, 1, kUnit + 4, EIO, 1},
      {"through the cache, anywhere", 3 * kUnit + 7, 3 * kUnit + 7, 1, 1, 1234, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Written written = WriteThrough(c.size, c.needed, c.alignment, c.nth, c.keep);
    EXPECT_EQ(written.writes, c.writes);
    if (c.error != 0) {
      ASSERT_FALSE(written.result.ok());
      EXPECT_EQ(written.result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(written.result.ok()) << written.result.error();
    EXPECT_EQ(written.file.substr(0, c.needed), Pattern(c.size).substr(0, c.needed));
    EXPECT_EQ(written.file.size(), c.size);
  }
}

}  // namespace
}  // namespace orvane::platform
