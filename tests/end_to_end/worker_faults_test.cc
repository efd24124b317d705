// The real executable where no thread can be had for the direct writes' workers: the large file
// goes through the cache, whole, instead of waiting for ever for a worker.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "converter/direct_writer.h"
#include "support/data_file_bytes.h"
#include "support/host_mounts.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using namespace std::string_literals;
using testing::ToolOptions;
using testing::ToolRun;

// Over the size from which the converted file is written past the cache: some 23 MB once
// converted, so six chunks of 4 MiB and a tail, more than the workers' slots.
const std::string& LargeOriginal() {
  static const std::string file = [] {
    std::vector<testing::GroupWithItems> groups;
    for (int g = 0; g < 600; ++g) {
      testing::GroupWithItems group;
      group.group = {"large " + std::to_string(g), "\x07\x08"s, 100, g, 3, -g};
      for (int i = 0; i < group.group.itemCount; ++i) {
        group.items.push_back({"i" + std::to_string(i),
                               std::string(static_cast<std::size_t>(i % 64), 'p'), "third"s,
                               std::string(70, 'q'), i, g, -i, 9});
      }
      groups.push_back(group);
    }
    return testing::DataFile099(groups);
  }();
  return file;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(WorkerFaults, WithoutAThreadForTheWorkersALargeFileGoesThroughTheCacheWhole) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  ASSERT_GE(LargeOriginal().size(), DirectWriteSettings().fromSize);
  // On a disk that takes direct writes, whatever the test's own directory lies on. Every
  // thread the tool asks for is refused, as under a limit on processes: the writes go
  // through the cache, from the start, with nobody to wait for.
  testing::ScratchDirectory scratch;
  testing::MountedImage disk("ext4", scratch, 128);
  if (!testing::MountedForTest(disk)) return;
  const std::string directory = disk.path() + "/run";
  scratch.MakeDirectory("ext4/run");
  std::ofstream(directory + "/data.ov", std::ios::binary) << LargeOriginal();
  testing::ScratchDirectory logs;
  ToolOptions options;
  options.workingDirectory = directory;
  // The marks go to a file, which never makes the run wait for a reader.
  logs.Write("output", "");
  options.outputPath = logs.PathOf("output");
  // glibc makes a thread by clone3, or by clone where the kernel lacks clone3.
  options.wrapper = {"strace",
                     "-f",
                     "-qq",
                     "-o",
                     logs.PathOf("strace.log"),
                     "-e",
                     "trace=clone,clone3,fcntl,pwrite64",
                     "-e",
                     "inject=clone,clone3:error=EAGAIN"};
  testing::RunningTool running = testing::StartTool({"data.ov"}, options);
  // A run that waited for a worker would wait for ever: it is ended after half a minute, far
  // more than the few seconds it takes.
  const bool ended = testing::EndsWithin(running.process, std::chrono::seconds(30));
  EXPECT_TRUE(ended) << "the run waited for workers that were never made";
  if (!ended) {
    const std::intptr_t tool = testing::TracedProcess(running.process);
    if (tool > 0) {
      EXPECT_EQ(::kill(static_cast<pid_t>(tool), SIGKILL), 0);
    }
  }
  const ToolRun run = testing::FinishTool(running);
  const std::string output = logs.Read("output");
  const std::string log = logs.Read("strace.log");
  EXPECT_TRUE(std::regex_search(log, std::regex(R"re(clone3?\(.*= -1 EAGAIN .*\(INJECTED\))re")))
      << "no thread was asked for\n"
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex("F_SETFL, [^)]*O_DIRECT")))
      << "no direct writes asked for\n"
      << log;
  // Only direct writes write at an offset.
  EXPECT_EQ(log.find("pwrite64("), std::string::npos) << log;
  EXPECT_EQ(run.exitStatus, kExitConverted);
  EXPECT_EQ(output.substr(output.size() > 8 ? output.size() - 8 : 0), "Done...\n");
  EXPECT_TRUE(ReadFile(directory + "/data.ov") ==
              testing::ConvertReference(LargeOriginal()).output);
  EXPECT_TRUE(ReadFile(directory + "/$$backup.ov") == LargeOriginal());
  std::set<std::string> names;
  for (const std::string& name : scratch.List()) {
    if (name.rfind("ext4/run/", 0) == 0 && name.size() > 9) names.insert(name.substr(9));
  }
  EXPECT_EQ(names, (std::set<std::string>{"data.ov", "$$backup.ov"}));
}

}  // namespace
}  // namespace orvane::converter
