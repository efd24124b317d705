// The real executable on a data file in the host's cache, which it reads through mapped windows,
// and on one out of it, which it reads: the same bytes either way, and a change by another
// program while the windows are mapped told as a change, with nothing of the run left behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "platform/file_system_kinds.h"
#include "platform/posix_mapped_reading.h"
#include "support/data_file_bytes.h"
#include "support/held_run.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::ToolOptions;
using testing::ToolRun;

const char kChanged[] =
    "Cannot convert \"data.ov\": it was changed during the conversion\nDone...\n";

// `groups` groups of 100 items each, about 30 KB a group.
std::string DataFile(int groups) {
  std::vector<testing::GroupWithItems> all;
  for (int g = 0; g < groups; ++g) {
    testing::GroupWithItems group{{"group " + std::to_string(g), ""s, 100, g, 2, 3}, {}};
    for (int i = 0; i < 100; ++i) {
      group.items.push_back(
          {"item " + std::to_string(i), "of " + std::to_string(g), "c"s, "d"s, g, i, 5, 6});
    }
    all.push_back(group);
  }
  return testing::DataFile099(all);
}

// The lines of strace's log that map `name` shared: the windows of the data file.
std::vector<std::string> WindowsOf(const std::string& log, const std::string& name) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("mmap(") != std::string::npos && line.find("MAP_SHARED") != std::string::npos &&
        line.find("/" + name + ">") != std::string::npos) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The lines of strace's log that read from `name`.
std::size_t ReadsOf(const std::string& log, const std::string& name) {
  std::size_t reads = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("read(") != std::string::npos &&
        line.find("/" + name + ">") != std::string::npos) {
      ++reads;
    }
  }
  return reads;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class MappedInput : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statfs fs {};
    ASSERT_EQ(::statfs(scratch_.path().c_str(), &fs), 0);
    kind_ = platform::KindOfFileSystem(static_cast<unsigned long>(fs.f_type));
    if (!kind_.mapsSoundly) {
      GTEST_SKIP() << "the scratch directory lies on a kind of file system that is not mapped";
    }
    options_.workingDirectory = scratch_.path();
  }

  // Writes the data file and reads it whole, so that all of it is in the host's cache.
  void WriteWarm(const std::string& bytes) {
    scratch_.Write("data.ov", bytes);
    ASSERT_EQ(scratch_.Read("data.ov"), bytes);
  }

  void ExpectConverted(const ToolRun& run, const std::string& original) {
    const testing::ReferenceConversion expected = testing::ConvertReference(original);
    EXPECT_EQ(run.signal, 0);
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_EQ(run.output, testing::ConsoleText(expected.marks + "Done...\n"));
    EXPECT_EQ(scratch_.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
    EXPECT_TRUE(scratch_.Read("data.ov") == expected.output) << "the converted file";
    EXPECT_TRUE(scratch_.Read("$$backup.ov") == original) << "the backup";
  }

  // A run held at its first write of the converted file, by when its data file is mapped,
  // while `change` changes the data file; the run then goes on. It must fail as changed, with
  // nothing but the data file left, as `change` left it.
  void ExpectAChangeWhileHeldIsTold(const std::string& original,
                                    const std::function<void(const std::string&)>& change,
                                    const std::string& theirs) {
    WriteWarm(original);
    // The first direct write, the run's own thread's, comes once 8 MiB are converted.
    testing::HeldRun held({"data.ov"}, options_, "pwrite64", SYS_pwrite64);
    ASSERT_TRUE(held.WaitUntilHeld()) << "the run did not reach its first write";
    change(scratch_.PathOf("data.ov"));
    const ToolRun run = held.Finish();
    EXPECT_EQ(run.signal, 0) << "no SIGBUS or any other signal ends the run";
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_TRUE(EndsWith(run.output, kChanged)) << run.output.substr(run.output.size() - 200);
    EXPECT_EQ(run.output.find("Cannot"), run.output.rfind("Cannot")) << "one message";
    EXPECT_EQ(scratch_.List(), std::set<std::string>{"data.ov"});
    EXPECT_TRUE(scratch_.Read("data.ov") == theirs) << "the data file as the other program left it";
  }

  // The same, with the file cut inside the first window, a little past what the run has
  // converted when it is held (about 6 MiB of input for 8 MiB of output), so that the loads
  // that find no page are made from the live window.
  void ExpectACutWhileHeldIsTold() {
    const std::string original = DataFile(600);
    const std::size_t kept = std::size_t{7} << 20;
    ExpectAChangeWhileHeldIsTold(
        original,
        [&](const std::string& path) {
          ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kept)), 0) << std::strerror(errno);
        },
        original.substr(0, kept));
  }

  testing::ScratchDirectory scratch_;
  platform::FileSystemKind kind_;
  ToolOptions options_;
};

// More than two windows and less than three, so that records straddle the windows'
// boundaries, and each next window starts within a page and a record of the last one's end.
TEST_F(MappedInput, AWarmInputIsMappedInWindowsAndConvertedExactly) {
  const std::string original = DataFile(600);
  ASSERT_GT(original.size(), 2 * platform::kMappingWindow);
  ASSERT_LT(original.size(), 3 * (platform::kMappingWindow - 65536 - 392));
  WriteWarm(original);
  if (!testing::CanTrace()) {
    ExpectConverted(testing::RunTool({"data.ov"}, options_), original);
    return;
  }
  const testing::TracedRun traced =
      testing::RunTraced({"data.ov"}, options_, {"-e", "trace=mmap,read,pread64"});
  ExpectConverted(traced.run, original);
  EXPECT_EQ(WindowsOf(traced.log, "data.ov").size(), 3u) << traced.log.substr(0, 4000);
  EXPECT_EQ(ReadsOf(traced.log, "data.ov"), 0u) << "a mapped file is not read as well";
}

TEST_F(MappedInput, AColdInputIsRead) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  if (kind_.heldInMemory) GTEST_SKIP() << "a file held in memory cannot leave the cache";
  const std::string original = DataFile(600);
  scratch_.Write("data.ov", original);
  const int fd = ::open(scratch_.PathOf("data.ov").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const bool dropped = ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  ASSERT_EQ(::close(fd), 0);
  ASSERT_TRUE(dropped);
  const testing::TracedRun traced =
      testing::RunTraced({"data.ov"}, options_, {"-e", "trace=mmap,read"});
  ExpectConverted(traced.run, original);
  EXPECT_EQ(WindowsOf(traced.log, "data.ov").size(), 0u) << "a cold file is not mapped";
  EXPECT_GT(ReadsOf(traced.log, "data.ov"), 0u);
}

// Another program cuts the mapped file short while the run converts it: the loads past the new
// end read zeros, and the run fails as changed before anything made of them stands.
TEST_F(MappedInput, AMappedInputCutShortMidRunIsToldAsChanged) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  ExpectACutWhileHeldIsTold();
}

// A run started with SIGBUS blocked, as a parent may leave it, reads its data file: mapped, a
// page cut off beneath a window would end it at the load, whatever its handler, and leave its
// temporary file behind. A cut while it runs is then found as any change is.
TEST_F(MappedInput, ARunStartedWithSigbusBlockedReadsItsFileAndACutIsToldAsChanged) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  options_.beforeExec = [] {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    (void)::sigprocmask(SIG_BLOCK, &bus, nullptr);
  };
  ExpectACutWhileHeldIsTold();
}

// Rewritten in place, at the same size: the windows show the new bytes at once, and the run
// refuses what it made of the two.
TEST_F(MappedInput, AMappedInputRewrittenInPlaceMidRunIsToldAsChanged) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const std::string original = DataFile(600);
  const std::string theirs = original.substr(0, 4) + DataFile(600).substr(4).replace(0, 5, "saved");
  ASSERT_EQ(theirs.size(), original.size());
  ExpectAChangeWhileHeldIsTold(
      original,
      [&](const std::string& path) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(::pwrite(fd, theirs.data(), theirs.size(), 0),
                  static_cast<ssize_t>(theirs.size()));
        EXPECT_EQ(::close(fd), 0);
      },
      theirs);
}

}  // namespace
}  // namespace orvane::converter
