// The real executable on the file systems it may meet: a file size limit, a full tmpfs, one that
// keeps no modes, exFAT and FAT32 through FUSE without hard links, and a large file written past
// the cache on the scratch disk and the same bytes on a tmpfs or through FUSE.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "converter/direct_writer.h"
#include "end_to_end/real_faults.h"
#include "support/data_file_bytes.h"
#include "support/host_mounts.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::testing {
namespace {

using namespace std::string_literals;
using converter::kExitConverted;
using converter::kExitNotConverted;

ToolOptions WithFileSizeLimit(const std::string& directory, rlim_t limit, bool ignoreSignal) {
  ToolOptions options;
  options.workingDirectory = directory;
  options.beforeExec = [limit, ignoreSignal] {
    ::signal(SIGXFSZ, ignoreSignal ? SIG_IGN : SIG_DFL);
    const struct rlimit rl = {limit, limit};
    ::setrlimit(RLIMIT_FSIZE, &rl);
  };
  return options;
}

// Offsets of the output at which writing stops: the start, inside the version word, around
// each buffer boundary, and the last byte.
std::vector<rlim_t> Limits() {
  const rlim_t mib = 1 << 20;
  std::vector<rlim_t> limits = {
      0, 1, 3, 4, 52, 1000, mib - 1, mib, mib + 1, 2 * mib - 7, 2 * mib, Converted().size() - 1};
  // And a spread of offsets in between, none of them on a record boundary.
  for (rlim_t at = 99991; at < Converted().size(); at += 99991) limits.push_back(at);
  return limits;
}

TEST(RealFaults, AWriteBeyondTheFileSizeLimitIsReportedAndChangesNothing) {
  // Whether the tool was started with SIGXFSZ ignored or at its default, which would end the
  // process where a write crosses the limit, the write fails with EFBIG and is reported.
  for (const bool ignoredAtStart : {true, false}) {
    for (const rlim_t limit : Limits()) {
      SCOPED_TRACE(std::to_string(limit) +
                   (ignoredAtStart ? ", SIGXFSZ ignored" : ", SIGXFSZ default"));
      testing::ScratchDirectory scratch;
      scratch.Write("data.ov", Original());
      const ToolRun run =
          RunTool({"data.ov"}, WithFileSizeLimit(scratch.path(), limit, ignoredAtStart));
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
      EXPECT_TRUE(std::regex_search(run.output, std::regex(": File too large\nDone\\.\\.\\.\n$")))
          << run.output.substr(run.output.size() > 200 ? run.output.size() - 200 : 0);
      int leftovers = 0;
      EXPECT_TRUE(Strays(scratch, &leftovers).empty());
      EXPECT_EQ(leftovers, 0);
      EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
      EXPECT_TRUE(scratch.Read("data.ov") == Original());
    }
  }
}

TEST(RealFaults, AFileSizeLimitUnderALargeFileIsReportedAsItselfAndAtItsSizeConverts) {
  // A direct write that crossed the limit would stop where the host names no cause: a large
  // file under a limit goes through the cache, where the limit is reported as such, and
  // converts where the limit is just its size.
  const std::uint64_t size = LargeConverted().size();
  for (const rlim_t limit : {rlim_t{0}, rlim_t{(4 << 20) + 100}, rlim_t{size - 1}, rlim_t{size}}) {
    SCOPED_TRACE(std::to_string(limit));
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", LargeOriginal());
    const ToolRun run = RunTool({"data.ov"}, WithFileSizeLimit(scratch.path(), limit, false));
    EXPECT_EQ(run.signal, 0);
    if (limit == size) {
      EXPECT_EQ(run.exitStatus, kExitConverted) << Tail(run.output);
      EXPECT_TRUE(scratch.Read("data.ov") == LargeConverted());
      EXPECT_TRUE(scratch.Read("$$backup.ov") == LargeOriginal());
      continue;
    }
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_TRUE(std::regex_search(run.output, std::regex(": File too large\nDone\\.\\.\\.\n$")))
        << Tail(run.output);
    EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
    EXPECT_TRUE(scratch.Read("data.ov") == LargeOriginal());
  }
}

TEST(RealFaults, AFullDiskIsReportedAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  // A small file, and a large one whose converted file is written past the cache where the
  // host has such writes (the room it asks for beforehand is refused, then a write finds the
  // disk full).
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "a large file" : "a small file");
    const std::string& original = large ? LargeOriginal() : Original();
    const std::string& converted = large ? LargeConverted() : Converted();
    testing::ScratchDirectory scratch;
    scratch.MakeDirectory("disk");
    const std::string disk = scratch.PathOf("disk");
    // Room for the original and the start of the converted file, not for all of it.
    const std::string options = "size=" + std::to_string(original.size() + converted.size() / 2);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    {
      scratch.Write("disk/data.ov", original);
      ToolOptions toolOptions;
      toolOptions.workingDirectory = disk;
      const ToolRun run = RunTool({"data.ov"}, toolOptions);
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
      EXPECT_TRUE(std::regex_search(
          run.output,
          std::regex("\nCannot write the converted file \"" + testing::TemporaryNamePattern() +
                     "\": No space left on device\nDone\\.\\.\\.\n$")))
          << run.output.substr(run.output.size() > 200 ? run.output.size() - 200 : 0);
      EXPECT_EQ(scratch.List(), (std::set<std::string>{"disk/", "disk/data.ov"}));
      EXPECT_TRUE(scratch.Read("disk/data.ov") == original);
    }
    ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  }
}

TEST(RealFaults, AFileSystemThatKeepsNoModesIsNoReasonToFail) {
  // fusefat answers fchmod and fchown so: the file then has what it can have.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  testing::ScratchDirectory logs;
  for (const char* error : {"ENOSYS", "EOPNOTSUPP"}) {
    SCOPED_TRACE(error);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Original(), 0640);
    bool injected = false;
    const ToolRun run = RunWithInjection(scratch, logs.path(), "fchmod",
                                         std::string("error=") + error, 1, &injected);
    EXPECT_TRUE(injected);
    EXPECT_EQ(run.exitStatus, kExitConverted) << run.output.substr(run.output.size() - 100);
    EXPECT_TRUE(ExpectPromisesHold(scratch, false));
  }
}

TEST(RealFaults, OnFileSystemsWithoutHardLinksAKillInsideTheBackupStepLosesNothing) {
  // exFAT and FAT32 through FUSE have neither hard links nor a move that refuses to replace:
  // the backup is a copy, synced, then moved onto an empty file that claimed its name.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const std::string sample = testing::DataFile099(testing::SampleGroups());
  const std::string sampleConverted = testing::ConvertReference(sample).output;
  int killsSurvived = 0;
  for (const char* kind : {"exfat", "fat32"}) {
    SCOPED_TRACE(kind);
    testing::ScratchDirectory scratch;
    MountedImage image(kind, scratch);
    if (!testing::MountedForTest(image)) continue;
    // Where the kill falls: the converted file's sync, the copy's sync, the rename that
    // moves the copy onto the claimed name, the rename that replaces the data file.
    const struct {
      const char* syscall;
      int n;
    } kills[] = {{"none", 0}, {"fsync", 1}, {"fsync", 2}, {"rename", 1}, {"rename", 2}};
    for (const auto& kill : kills) {
      SCOPED_TRACE(std::string("killed at ") + kill.syscall + " #" + std::to_string(kill.n));
      const std::string clean = "rm -rf '" + image.path() + "'/*";
      ASSERT_EQ(std::system(clean.c_str()), 0);
      std::ofstream(image.path() + "/data.ov", std::ios::binary) << sample;
      testing::ScratchDirectory logs;
      // The mount point stands in for a scratch directory of its own.
      testing::ScratchDirectory view;
      ASSERT_EQ(::rmdir(view.path().c_str()), 0);
      ASSERT_EQ(::symlink(image.path().c_str(), view.path().c_str()), 0);
      if (std::string(kill.syscall) != "none") {
        bool injected = false;
        const ToolRun killed =
            RunWithInjection(view, logs.path(), kill.syscall, "signal=SIGKILL", kill.n, &injected);
        EXPECT_TRUE(injected);
        EXPECT_EQ(killed.signal, SIGKILL);
        ExpectPromisesHold(view, true, sample, sampleConverted);
        // Only a kill that came and left every promise standing counts.
        if (injected && killed.signal == SIGKILL && !::testing::Test::HasFailure()) {
          ++killsSurvived;
        }
      }
      ToolOptions options;
      options.workingDirectory = image.path();
      if (view.Exists("$$backup.ov") && view.Read("$$backup.ov").empty()) {
        // Killed between the claim and the move: an empty file is nobody's backup, and the
        // next run neither keeps nor replaces it, and changes nothing.
        const ToolRun refused = RunTool({"data.ov"}, options);
        EXPECT_EQ(refused.output,
                  "Cannot create the backup \"$$backup.ov\": File exists\nDone...\n");
        EXPECT_EQ(refused.exitStatus, kExitNotConverted);
        EXPECT_FALSE(ExpectPromisesHold(view, true, sample, sampleConverted));
        EXPECT_EQ(view.Read("$$backup.ov"), "");
        // What the user does as the README says: the empty file goes, then the run again.
        ASSERT_EQ(::unlink((image.path() + "/$$backup.ov").c_str()), 0);
      }
      const ToolRun run = RunTool({"data.ov"}, options);
      EXPECT_EQ(run.exitStatus, kExitConverted) << run.output;
      EXPECT_TRUE(ExpectPromisesHold(view, true, sample, sampleConverted));
      ASSERT_EQ(::unlink(view.path().c_str()), 0);
      ASSERT_EQ(::mkdir(view.path().c_str(), 0700), 0);
      if (::testing::Test::HasFailure()) return;
    }
  }
  std::printf("%d kills inside the backup step on FUSE file systems\n", killsSurvived);
}

TEST(RealFaults, ALargeFileIsWrittenPastTheCacheWithSeveralWritesInFlightToTheSameBytes) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", LargeOriginal());
  std::string log;
  const ToolRun run = RunLargeTraced(scratch, "fcntl,pwrite64,fallocate,ftruncate", {}, &log);
  EXPECT_EQ(run.exitStatus, kExitConverted) << Tail(run.output);
  EXPECT_EQ(run.output.substr(run.output.size() - 8), "Done...\n");
  EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
  EXPECT_TRUE(scratch.Read("data.ov") == LargeConverted());
  EXPECT_TRUE(scratch.Read("$$backup.ov") == LargeOriginal());
  // Where this directory's file system takes direct writes (as the disks CI runs on do), they
  // were made: by more than one thread, each whole, the file cut to its size at the end.
  if (log.find("O_DIRECT") == std::string::npos) GTEST_SKIP() << "no direct writes here";
  // A write's line, or its start and its end where another thread's line came in between.
  std::set<std::string> writers;
  std::map<std::string, std::string> asked;  // Thread -> size of its unfinished write.
  int writes = 0;
  std::istringstream lines(log);
  const std::regex whole(R"re(^(\d+) +pwrite64\(\d+, .*, (\d+), \d+\) += (\d+)$)re");
  const std::regex started(R"re(^(\d+) +pwrite64\(\d+, .*, (\d+), \d+ <unfinished \.\.\.>$)re");
  const std::regex resumed(R"re(^(\d+) +<\.\.\. pwrite64 resumed>\) += (\d+)$)re");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, whole)) {
      writers.insert(m[1]);
      ++writes;
      EXPECT_EQ(m[2], m[3]) << line;
    } else if (std::regex_search(line, m, started)) {
      writers.insert(m[1]);
      asked[m[1]] = m[2];
    } else if (std::regex_search(line, m, resumed)) {
      ++writes;
      EXPECT_EQ(asked[m[1]], m[2]) << line;
      asked.erase(m[1]);
    }
  }
  // The chunks and a tail, the first written by the run's own thread.
  const std::size_t chunk = converter::DirectWriteSettings().chunk;
  EXPECT_EQ(writes, static_cast<int>((LargeConverted().size() + chunk - 1) / chunk)) << log;
  EXPECT_TRUE(asked.empty());
  EXPECT_GE(writers.size(), 2u) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("ftruncate\\(\\d+, " + std::to_string(LargeConverted().size()) + "\\) += 0")))
      << log;
}

TEST(RealFaults, ALargeFileOnATmpfsOrThroughFuseGivesTheSameBytes) {
  // Where direct writes may be refused or ignored: the file system in memory, and the FUSE
  // drivers of exFAT and FAT32, each whole in one directory.
  if (!testing::RunsNatively()) GTEST_SKIP() << "natively: three file systems of 60 MB";
  for (const char* kind : {"tmpfs", "exfat", "fat32"}) {
    SCOPED_TRACE(kind);
    testing::ScratchDirectory scratch;
    MountedImage image(kind, scratch, 160);
    if (!testing::MountedForTest(image)) continue;
    std::ofstream(image.path() + "/data.ov", std::ios::binary) << LargeOriginal();
    ToolOptions options;
    options.workingDirectory = image.path();
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.exitStatus, kExitConverted) << Tail(run.output);
    EXPECT_TRUE(ReadFile(image.path() + "/data.ov") == LargeConverted());
    EXPECT_TRUE(ReadFile(image.path() + "/$$backup.ov") == LargeOriginal());
  }
}

}  // namespace
}  // namespace orvane::testing
