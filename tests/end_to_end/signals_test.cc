// Signals from outside that end the real executable: Ctrl-C with the backup copy's first write,
// and every kind of ending signal while the direct writes are in flight.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "end_to_end/real_faults.h"
#include "support/host_mounts.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::testing {
namespace {

using namespace std::string_literals;
using converter::kExitConverted;

TEST(RealFaults, ACtrlCDuringTheBackupsCopyStopsTheCopy) {
  // The backup is a copy (its hard link refused, as across two file systems); SIGINT comes
  // with the copy's first write. The copy goes no further: no more writes to it.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  testing::ScratchDirectory logs;
  // Find which write is the copy's first: the first one of the 0.99 version word.
  int first = 0;
  {
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", Original());
    ToolOptions options;
    options.workingDirectory = scratch.path();
    // A call is failed only where it is traced.
    options.wrapper = {"strace", "-qq",
                       "-o",     logs.PathOf("plain.log"),
                       "-e",     "trace=write,linkat",
                       "-e",     "inject=linkat:error=EPERM"};
    ASSERT_EQ(RunTool({"data.ov"}, options).exitStatus, kExitConverted);
    std::istringstream lines(logs.Read("plain.log"));
    int n = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("write(", 0) != 0) continue;
      ++n;
      if (line.find(", \"f\\0\\0\\0") != std::string::npos) {
        first = n;
        break;
      }
    }
  }
  ASSERT_GT(first, 0);
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", Original());
  ToolOptions options;
  options.workingDirectory = scratch.path();
  options.wrapper = {"strace", "-qq",
                     "-o",     logs.PathOf("signal.log"),
                     "-e",     "trace=write,linkat",
                     "-e",     "inject=linkat:error=EPERM",
                     "-e",     "inject=write:signal=SIGINT:when=" + std::to_string(first)};
  options.beforeExec = [] { ::signal(SIGINT, SIG_DFL); };
  const ToolRun run = RunTool({"data.ov"}, options);
  EXPECT_EQ(run.signal, SIGINT);
  EXPECT_EQ(ExpectPromisesHold(scratch, false), false);
  // Every write after the signal's goes to the console, none to the copy.
  std::istringstream lines(logs.Read("signal.log"));
  int n = 0;
  int copyWritesAfter = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("write(", 0) != 0) continue;
    ++n;
    if (n > first && line.rfind("write(1,", 0) != 0 && line.rfind("write(2,", 0) != 0)
      ++copyWritesAfter;
  }
  EXPECT_EQ(copyWritesAfter, 0);
}

TEST(RealFaults, ASignalStartedIgnoredStaysIgnoredWhileTheReplacementIsDeferred) {
  // Under nohup SIGHUP is ignored from the start. One that comes while the last steps hold the
  // signals back is kept pending by the kernel; it must not end the run, which converts.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  testing::ScratchDirectory scratch;
  scratch.Write("data.ov", Original());
  ToolOptions options;
  options.workingDirectory = scratch.path();
  // The backup's hard link is made while the signals are held back.
  testing::ScratchDirectory logs;
  options.wrapper = {"strace", "-qq",          "-o", logs.PathOf("strace.log"),
                     "-e",     "trace=linkat", "-e", "inject=linkat:signal=SIGHUP"};
  options.beforeExec = [] { ::signal(SIGHUP, SIG_IGN); };
  const ToolRun run = RunTool({"data.ov"}, options);
  // A run that made no such link was sent no signal, and would show nothing.
  const std::string log = logs.Read("strace.log");
  const std::size_t link = log.find("linkat(");
  EXPECT_NE(link, std::string::npos) << log;
  EXPECT_NE(log.find("--- SIGHUP {", link == std::string::npos ? 0 : link), std::string::npos)
      << "no SIGHUP came: " << log;
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.exitStatus, kExitConverted) << Tail(run.output);
  EXPECT_TRUE(run.output == testing::ConvertReference(Original()).marks + "Done...\n")
      << Tail(run.output);
  EXPECT_TRUE(ExpectPromisesHold(scratch, false));
}

TEST(RealFaults, ASignalWhileDirectWritesAreInFlightChangesNothing) {
  // Ctrl-C, and every other kind of signal that ends a process, goes to the process while
  // its workers write: the run waits for the writes in flight, removes the converted file and
  // ends by the signal.
  if (!kStraceWorks || !testing::RunsNatively()) GTEST_SKIP() << "natively, without a sanitizer";
  // Four times the large file: long enough to be caught in the middle of its writes.
  std::string original = LargeOriginal();
  for (int i = 0; i < 3; ++i) original += LargeOriginal().substr(4);
  int caughtRuns = 0;
  for (const int signalNumber :
       {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGALRM, SIGRTMIN + 1}) {
    SCOPED_TRACE(strsignal(signalNumber));
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", original);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    testing::RunningTool tool = testing::StartTool({"data.ov"}, options);
    // Waits until the run has handed its first chunks to the host (the bytes it has written,
    // as the host counts them: the converted file has its full size from the start).
    const std::string io = "/proc/" + std::to_string(tool.process) + "/io";
    bool caught = false;
    for (int i = 0; i < 20000 && !caught; ++i) {
      std::ifstream in(io);
      std::string key;
      unsigned long long value = 0;
      while (in >> key >> value) {
        if (key == "wchar:" && value >= 8ull * 1024 * 1024) caught = true;
      }
      if (!caught) ::usleep(100);
    }
    ::kill(static_cast<pid_t>(tool.process), signalNumber);
    const ToolRun run = testing::FinishTool(tool);
    // A run that ended before the signal came must simply have converted.
    if (!caught || run.exitStatus == kExitConverted) {
      EXPECT_TRUE(
          ExpectPromisesHold(scratch, false, original, testing::ConvertReference(original).output));
      continue;
    }
    ++caughtRuns;
    EXPECT_EQ(run.signal, signalNumber) << Tail(run.output);
    EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
    EXPECT_TRUE(scratch.Read("data.ov") == original);
  }
  std::printf("%d of 7 signals came while the writes were in flight\n", caughtRuns);
  EXPECT_GT(caughtRuns, 0) << "every run ended before its signal came";
}

}  // namespace
}  // namespace orvane::testing
