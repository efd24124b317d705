// A second run that starts while a failed run takes back its backup is refused: the working
// directory stays locked until the cleanup is over.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "support/data_file_bytes.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::converter {
namespace {

using testing::ToolOptions;
using testing::ToolRun;

const std::string kMarks = testing::kSampleMarks;

// The process that strace's log at `path` shows stopped by SIGSTOP, or 0.
std::intptr_t StoppedIn(const std::string& path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // "4321  --- stopped by SIGSTOP ---"
    const std::size_t mark = line.find(" --- stopped by SIGSTOP ---");
    if (mark != std::string::npos) {
      return static_cast<std::intptr_t>(std::stoll(line.substr(0, mark)));
    }
  }
  return 0;
}

TEST(ConcurrentCleanup, TheStopOfAnStraceLogIsFoundOnceTheProcessIsInIt) {
  // Lines as strace 6 writes them with -f: the signal comes first, the stop after it.
  const std::string before =
      "14126 rename(\"orvane-upgrade-lydgKs.tmp\", \"data.ov\") = -1 EIO (Input/output error) "
      "(INJECTED)\n"
      "14126 unlink(\"orvane-upgrade-lydgKs.tmp\") = 0\n"
      "14126 --- SIGSTOP {si_signo=SIGSTOP, si_code=SI_KERNEL} ---\n";
  const std::string stopped = before + "14126 --- stopped by SIGSTOP ---\n";
  const std::string resumed =
      stopped +
      "14126 --- SIGCONT {si_signo=SIGCONT, si_code=SI_USER, si_pid=14117, si_uid=0} ---\n";
  const struct {
    const char* why;
    const std::string& log;
    std::intptr_t process;
  } cases[] = {{"signalled, not yet stopped", before, 0},
               {"stopped", stopped, 14126},
               {"going on", resumed, 14126}};
  testing::ScratchDirectory logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    logs.Write("strace.log", c.log);
    EXPECT_EQ(StoppedIn(logs.PathOf("strace.log")), c.process);
  }
}

TEST(ConcurrentCleanup, ASecondRunWhileAFailedRunTakesItsBackupBackIsRefused) {
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  // The first run fails at its last step, the rename, and is stopped (as Ctrl-Z stops it)
  // inside its cleanup: its converted file removed, its backup not yet. A second run, of
  // another file with the same bytes, comes then. Were the working directory's lock let go
  // before the cleanup ends, that run would take the first run's backup for a killed run's
  // copy of its own file, convert, and lose its original when the first run removes it.
  const struct {
    const char* why;
    const char* link;  // What the backup's hard link meets; null for success.
    int removal;       // The removal that removes the converted file, by number.
  } ways[] = {
      // The first removal is of the data file's lock file, let go with the data file just
      // before the rename.
      {"the backup a second name", nullptr, 2},
      // The copy's temporary name goes once the backup's name is linked to it.
      {"the backup a copy", "inject=linkat:error=EPERM", 3},
  };
  const std::string sample = testing::DataFile099(testing::SampleGroups());
  for (const auto& way : ways) {
    SCOPED_TRACE(way.why);
    testing::ScratchDirectory scratch;
    testing::ScratchDirectory logs;
    scratch.Write("data.ov", sample);
    scratch.Write("copy.ov", sample);
    ToolOptions first;
    first.workingDirectory = scratch.path();
    first.wrapper = {"strace",
                     "-f",
                     "-qq",
                     "-o",
                     logs.PathOf("strace.log"),
                     "-e",
                     "trace=rename,unlink,linkat",
                     "-e",
                     "inject=rename:error=EIO:when=1",
                     "-e",
                     "inject=unlink:signal=SIGSTOP:when=" + std::to_string(way.removal)};
    if (way.link != nullptr) first.wrapper.insert(first.wrapper.end(), {"-e", way.link});
    testing::RunningTool running = testing::StartTool({"data.ov"}, first);
    // The tool stops right after the removal, before any other call of its own; strace
    // logs the stop once it is in it.
    const std::string log = logs.PathOf("strace.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::intptr_t tool = 0;
    while (tool == 0 && std::chrono::steady_clock::now() < deadline) {
      tool = StoppedIn(log);
      if (tool == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool held = tool != 0;
    EXPECT_TRUE(held) << "the first run was not stopped in its cleanup";
    if (held) {
      EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "copy.ov", "$$backup.ov"}));
      ToolOptions second;
      second.workingDirectory = scratch.path();
      const ToolRun refused = testing::RunTool({"copy.ov"}, second);
      EXPECT_EQ(
          refused.output,
          "Cannot convert \"copy.ov\": another conversion is running in this directory\nDone...\n");
      EXPECT_EQ(refused.exitStatus, kExitNotConverted);
    }
    // It goes on, as after `fg`, and finishes its cleanup.
    if (tool != 0) {
      EXPECT_EQ(::kill(static_cast<pid_t>(tool), SIGCONT), 0);
    }
    const ToolRun failed = testing::FinishTool(running);
    EXPECT_EQ(failed.output, kMarks + "Cannot replace \"data.ov\": Input/output error\nDone...\n");
    EXPECT_EQ(failed.exitStatus, kExitNotConverted);
    EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "copy.ov"}));
    EXPECT_TRUE(scratch.Read("data.ov") == sample);
    EXPECT_TRUE(scratch.Read("copy.ov") == sample);
  }
}

}  // namespace
}  // namespace orvane::converter
