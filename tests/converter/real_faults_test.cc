// Real faults of the host, no seam: a file size limit, a full disk, and the executable killed mid-write.
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/data_file_bytes.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::RunTool;
using testing::ToolOptions;
using testing::ToolRun;

// A little over 2 MiB converted, so that the output takes several buffer writes.
const std::string& Original() {
  static const std::string file = [] {
    testing::GroupWithItems group;
    group.group = {"limit"s, ""s, 5500, 1, 2, 3};
    for (int i = 0; i < 5500; ++i) {
      group.items.push_back({"i" + std::to_string(i), "x\0y"s, std::string(90, 'z'), "w"s, i, i, i, i});
    }
    return testing::DataFile099({group});
  }();
  return file;
}

const std::string& Converted() {
  static const std::string file = testing::ConvertReference(Original()).output;
  return file;
}

// The names in `scratch` other than the data file, the backup and converted-file leftovers.
std::set<std::string> Strays(const testing::ScratchDirectory& scratch, int* leftovers) {
  std::set<std::string> names = scratch.List();
  names.erase("data.ov");
  names.erase("$$backup.ov");
  *leftovers = 0;
  for (auto it = names.begin(); it != names.end();) {
    if (std::regex_match(*it, std::regex("orvane-upgrade-[A-Za-z0-9]{6}\\.tmp"))) {
      ++*leftovers;
      it = names.erase(it);
    } else {
      ++it;
    }
  }
  return names;
}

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
  std::vector<rlim_t> limits = {0,       1,   3,           4,      52,           1000,
                                mib - 1, mib, mib + 1, 2 * mib - 7, 2 * mib, Converted().size() - 1};
  // And a spread of offsets in between, none of them on a record boundary.
  for (rlim_t at = 99991; at < Converted().size(); at += 99991) limits.push_back(at);
  return limits;
}

TEST(RealFaults, AWriteBeyondTheFileSizeLimitIsReportedAndChangesNothing) {
  // Whether the tool was started with SIGXFSZ ignored or at its default, which would end the
  // process where a write crosses the limit, the write fails with EFBIG and is reported.
  for (const bool ignoredAtStart : {true, false}) {
    for (const rlim_t limit : Limits()) {
      SCOPED_TRACE(std::to_string(limit) + (ignoredAtStart ? ", SIGXFSZ ignored" : ", SIGXFSZ default"));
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

TEST(RealFaults, AFullDiskIsReportedAndChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  testing::ScratchDirectory scratch;
  scratch.MakeDirectory("disk");
  const std::string disk = scratch.PathOf("disk");
  // Room for the original and the start of the converted file, not for all of it.
  const std::string options = "size=" + std::to_string(Original().size() + Converted().size() / 2);
  if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  {
    scratch.Write("disk/data.ov", Original());
    ToolOptions toolOptions;
    toolOptions.workingDirectory = disk;
    const ToolRun run = RunTool({"data.ov"}, toolOptions);
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_TRUE(std::regex_search(
        run.output, std::regex("\nCannot write the converted file \"orvane-upgrade-[A-Za-z0-9]{6}\\.tmp\": "
                               "No space left on device\nDone\\.\\.\\.\n$")))
        << run.output.substr(run.output.size() > 200 ? run.output.size() - 200 : 0);
    EXPECT_EQ(scratch.List(), (std::set<std::string>{"disk/", "disk/data.ov"}));
    EXPECT_TRUE(scratch.Read("disk/data.ov") == Original());
  }
  ASSERT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
}

}  // namespace
}  // namespace orvane::converter
