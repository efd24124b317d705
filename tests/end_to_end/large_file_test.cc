// A data file larger than 4 GiB converted by the real executable: the data file is sparse, but the
// converted file and the marks are written whole, about 4.3 GiB of disk while the test runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::ToolOptions;
using testing::ToolRun;

// Enough empty 48-byte groups after the version word to pass 4 GiB, where a 32-bit offset or
// size would wrap, then a few bytes that form no whole record.
constexpr std::uint64_t kGroupSize = 48;
constexpr std::uint64_t kGroups = ((std::uint64_t{1} << 32) / kGroupSize) + 2;
constexpr std::uint64_t kConvertedSize = 4 + kGroups * kGroupSize;
const std::string kStrayBytes = "\x01\x02\x03\x04\x05"s;
const std::uint64_t kDataFileSize = kConvertedSize + kStrayBytes.size();
static_assert(kConvertedSize > (std::uint64_t{1} << 32));

std::uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Reads `size` bytes of `path` at `offset` (fewer at its end).
std::string ReadAt(const std::string& path, std::uint64_t offset, std::size_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  std::string bytes(size, '\0');
  const ssize_t got = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return bytes;
}

// True when `path`, from `offset` for `length` bytes, repeats `unit` from its first byte on.
// The file is read in pieces, never whole.
bool RepeatsFrom(const std::string& path, std::uint64_t offset, std::uint64_t length,
                 const std::string& unit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string expected;
  while (expected.size() < (std::size_t{1} << 20)) expected += unit;
  std::vector<char> buffer(expected.size());
  bool same = true;
  for (std::uint64_t done = 0; same && done < length;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - done));
    const ssize_t got = ::pread(fd, buffer.data(), want, static_cast<off_t>(offset + done));
    same =
        got == static_cast<ssize_t>(want) && std::memcmp(buffer.data(), expected.data(), want) == 0;
    done += want;
  }
  ::close(fd);
  return same;
}

TEST(LargeFile, ADataFileOver4GiBConvertsWholeAndItsRestIsCounted) {
  // What it costs: the data file takes a few kilobytes (sparse) and its backup is a second
  // name of it, but the tool writes every byte of the converted file (4 GiB of zeros after
  // the version word) and the test keeps the 270 MB of marks in a file.
  testing::ScratchDirectory scratch;
  const std::string data = scratch.PathOf("big.ov");
  {
    const int fd = ::open(data.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const bool made =
        ::write(fd, "\x66\0\0\0", 4) == 4 &&
        ::pwrite(fd, kStrayBytes.data(), kStrayBytes.size(), static_cast<off_t>(kConvertedSize)) ==
            static_cast<ssize_t>(kStrayBytes.size());
    const int error = errno;
    ::close(fd);
    if (!made && (error == EFBIG || error == ENOSPC)) {
      GTEST_SKIP() << "this file system cannot hold the file: " << std::strerror(error);
    }
    ASSERT_TRUE(made) << std::strerror(error);
  }
  ASSERT_EQ(SizeOf(data), kDataFileSize);

  // The marks, over 200 MB of them, go to a file rather than into memory.
  testing::ScratchDirectory logs;
  logs.Write("stdout", "");
  const std::string printed = logs.PathOf("stdout");
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.outputPath = printed;
  const ToolRun run = testing::RunTool({"big.ov"}, options);
  EXPECT_EQ(run.signal, 0);
  ASSERT_EQ(run.exitStatus, kExitConvertedWithWarning);

  const std::string ending =
      "\n"
      "Warning: 5 bytes at the end of the file form no whole record and were not converted.\n"
      "Done...\n";
  EXPECT_EQ(SizeOf(printed), 3 * kGroups + ending.size());
  EXPECT_TRUE(RepeatsFrom(printed, 0, 3 * kGroups, "\nM "));
  EXPECT_EQ(ReadAt(printed, 3 * kGroups, 1000), ending);

  EXPECT_EQ(scratch.List(), (std::set<std::string>{"big.ov", "$$backup.ov"}));
  EXPECT_EQ(SizeOf(data), kConvertedSize);
  EXPECT_EQ(ReadAt(data, 0, 4), "\x67\0\0\0"s);
  EXPECT_TRUE(RepeatsFrom(data, 4, kConvertedSize - 4, "\0"s));

  // The backup is the original, every byte of it: its start, its zeros and its stray end.
  const std::string backup = scratch.PathOf("$$backup.ov");
  EXPECT_EQ(SizeOf(backup), kDataFileSize);
  EXPECT_EQ(ReadAt(backup, 0, 4), "\x66\0\0\0"s);
  EXPECT_TRUE(RepeatsFrom(backup, 4, kConvertedSize - 4, "\0"s));
  EXPECT_EQ(ReadAt(backup, kConvertedSize, 100), kStrayBytes);
}

}  // namespace
}  // namespace orvane::converter
