// The real executable under the limits a process may be given: an address space too small for
// its buffers or for the direct writes', and a CPU-time limit that a run counting down a huge
// item count would reach.
#include <sys/resource.h>

#include <string>

#include <gtest/gtest.h>

#include "converter/command_line.h"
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

TEST(RealFaults, AHugeItemCountInATruncatedFileEndsWithTheInput) {
  // The input ends two items into a group that announces 2^31 - 1: reading stops there. A
  // run that went on counting down the rest would spin for many seconds; a CPU-time limit far
  // above what this tiny file takes (also under an emulator or a memory checker) ends it.
  testing::GroupWithItems huge{
      {"huge"s, ""s, 2147483647, 0, 0, 0},
      {{"a"s, ""s, ""s, ""s, 1, 2, 3, 4}, {"b"s, ""s, ""s, ""s, 5, 6, 7, 8}}};
  const std::string file = testing::DataFile099({huge});
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", file);
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.beforeExec = [] {
    const struct rlimit rl = {10, 10};
    ::setrlimit(RLIMIT_CPU, &rl);
  };
  const ToolRun run = RunTool({"data.ov"}, options);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_EQ(run.output, "\nM A A \nDone...\n");
  EXPECT_TRUE(scratch.Read("data.ov") == testing::ConvertReference(file).output);
}

TEST(RealFaults, BuffersThatCannotBeHadAreReportedAndChangeNothing) {
  // Address-space limits from where the program cannot even be loaded to where it converts:
  // in between, its buffers cannot be had. Below that the loader or the first small
  // allocations of the C++ runtime give up (status 127, or an abort) before any file is
  // touched; whatever the limit, the data file is as it was or converted, and where the
  // buffers fail, the run says so. Native only: an emulator or a sanitizer needs the room.
  if (!kStraceWorks || !testing::RunsNatively()) GTEST_SKIP() << "natively, without a sanitizer";
  bool reported = false;
  for (rlim_t kib = 2048; kib <= 32768; kib += 128) {
    SCOPED_TRACE(std::to_string(kib) + " KiB of address space");
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Original());
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.beforeExec = [kib] {
      const struct rlimit rl = {kib * 1024, kib * 1024};
      ::setrlimit(RLIMIT_AS, &rl);
    };
    const ToolRun run = RunTool({"data.ov"}, options);
    const bool converted = ExpectPromisesHold(scratch, false);
    if (run.exitStatus == kExitConverted) {
      EXPECT_TRUE(converted);
      break;
    }
    EXPECT_FALSE(converted);
    EXPECT_FALSE(scratch.Exists("$$backup.ov"));
    if (run.output == "Cannot convert \"data.ov\": Cannot allocate memory\nDone...\n") {
      reported = true;
      EXPECT_EQ(run.exitStatus, kExitNotConverted);
    } else {
      EXPECT_TRUE(run.exitStatus == 127 || run.signal == SIGABRT)
          << run.exitStatus << " " << run.output;
    }
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(reported) << "no limit let the program start and kept its buffers from it";
}

TEST(RealFaults, WithoutRoomForTheDirectWritesBuffersALargeFileGoesThroughTheCache) {
  // A large file under address-space limits: where the direct writes' buffers and workers
  // cannot be had but one buffer can, the same bytes go through the cache; with more room,
  // past it. At every limit the run converts or says why not, and changes nothing then.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  bool throughTheCache = false;
  bool direct = false;
  for (rlim_t mib = 8; mib <= 96 && !direct; mib += 2) {
    SCOPED_TRACE(std::to_string(mib) + " MiB of address space");
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", LargeOriginal());
    testing::ScratchDirectory logs;
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.wrapper = {"strace",        "-f", "-qq", "-o", logs.PathOf("strace.log"), "-e",
                       "trace=pwrite64"};
    // Set in strace, which passes it on to the tool it starts.
    options.beforeExec = [mib] {
      const struct rlimit rl = {mib << 20, mib << 20};
      ::setrlimit(RLIMIT_AS, &rl);
    };
    const ToolRun run = RunTool({"data.ov"}, options);
    const bool converted = ExpectPromisesHold(scratch, false, LargeOriginal(), LargeConverted());
    if (run.exitStatus != kExitConverted) {
      EXPECT_FALSE(converted);
      EXPECT_FALSE(scratch.Exists("$$backup.ov"));
      continue;
    }
    EXPECT_TRUE(converted);
    // Only the direct writes write at an offset: through the cache, the file is written in order.
    (logs.Read("strace.log").find("pwrite64(") == std::string::npos ? throughTheCache : direct) =
        true;
    if (::testing::Test::HasFailure()) return;
  }
  EXPECT_TRUE(throughTheCache) << "no limit left room for one buffer and not for the direct writes";
  EXPECT_TRUE(direct) << "no limit up to 96 MiB left room for the direct writes";
}

}  // namespace
}  // namespace orvane::testing
