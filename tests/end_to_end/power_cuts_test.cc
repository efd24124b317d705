// Power cuts of the real executable: its system calls, recorded by strace, replayed on a model
// that keeps only what was synced; every state a cut may leave keeps the promises.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "end_to_end/real_faults.h"
#include "support/crash_model.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/traced_tool.h"

namespace orvane::testing {
namespace {

using namespace std::string_literals;
using converter::kExitConverted;
using converter::kExitNotConverted;

TEST(RealFaults, EveryStateAPowerCutMayLeaveKeepsThePromises) {
  // The real executable's own calls, replayed on a model that keeps only what was synced:
  // the host layer's syncs are checked, not only the protocol's.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const struct {
    const char* why;
    std::vector<std::string> injections;
    bool large = false;
  } ways[] = {
      {"a second name", {}},
      {"a copy, named by a move that never replaces", {"-e", "inject=linkat:error=EPERM"}},
      {"a copy, named after a check",
       {"-e", "inject=linkat:error=EPERM", "-e", "inject=renameat2:error=ENOSYS"}},
      {"a large file, written past the cache by several threads", {}, true},
      {"a large file, its backup a copy", {"-e", "inject=linkat:error=EPERM"}, true},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.why);
    testing::ScratchDirectory scratch;
    testing::ScratchDirectory logs;
    const std::string& original = way.large ? LargeOriginal() : Original();
    const std::string& converted = way.large ? LargeConverted() : Converted();
    scratch.Write("data.ov", original);
    ToolOptions options;
    options.workingDirectory = scratch.path();
    options.wrapper = {"strace", "-f", "-o", logs.PathOf("strace.log")};
    std::vector<std::string> trace = testing::CrashModelTraceOptions();
    options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
    options.wrapper.insert(options.wrapper.end(), way.injections.begin(), way.injections.end());
    const ToolRun run = RunTool({"data.ov"}, options);
    EXPECT_EQ(run.exitStatus, kExitConverted);
    EXPECT_TRUE(ExpectPromisesHold(scratch, false, original, converted));
    const std::string log = logs.Read("strace.log");
    EXPECT_NE(log.find("fsync("), std::string::npos);
    EXPECT_EQ(
        testing::CheckEveryPowerCut(log, PowerCutFiles(scratch, "data.ov", original, converted)),
        std::vector<std::string>{});
    // And once it has said it converted, no power cut can take that back.
    EXPECT_EQ(testing::NamesNotDurableAtTheEnd(
                  log, PowerCutFiles(scratch, "data.ov", original, converted)),
              std::vector<std::string>{});
  }
}

TEST(RealFaults, WhatARunLeftIsDurableWhenItEndsWhereverTheDataFileLies) {
  // The data file in the working directory and in a directory of its own, where its
  // converted file is made and, after a failure, removed: a run that converted, and one that
  // failed and took everything back, leave no change of names that a power cut could still
  // undo, and keep the promises at every call on the way.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const struct {
    const char* why;
    const char* injection;  // Empty for none.
  } runs[] = {
      {"converted", ""},
      {"the converted file's sync fails", "inject=fsync:error=EIO:when=1"},
      {"the backup's link fails", "inject=linkat:error=EIO:when=1"},
      {"the working directory's sync after the link fails", "inject=fsync:error=EIO:when=2"},
  };
  for (const std::string dataFile : {"data.ov", "sub/data.ov"}) {
    for (const auto& r : runs) {
      SCOPED_TRACE(dataFile + ", " + r.why);
      testing::ScratchDirectory scratch;
      testing::ScratchDirectory logs;
      scratch.Write(dataFile, Original());
      ToolOptions options;
      options.workingDirectory = scratch.path();
      options.wrapper = {"strace", "-o", logs.PathOf("strace.log")};
      const std::vector<std::string> trace = testing::CrashModelTraceOptions();
      options.wrapper.insert(options.wrapper.end(), trace.begin(), trace.end());
      if (*r.injection != '\0') options.wrapper.insert(options.wrapper.end(), {"-e", r.injection});
      const ToolRun run = RunTool({dataFile}, options);
      const bool converts = *r.injection == '\0';
      std::set<std::string> expected = {dataFile};
      if (dataFile != "data.ov") expected.insert("sub/");
      if (converts) expected.insert("$$backup.ov");
      EXPECT_EQ(run.exitStatus, converts ? kExitConverted : kExitNotConverted) << Tail(run.output);
      EXPECT_EQ(scratch.List(), expected);
      EXPECT_TRUE(scratch.Read(dataFile) == (converts ? Converted() : Original()));
      const std::string log = logs.Read("strace.log");
      EXPECT_NE(log.find(converts ? "rename(" : "(INJECTED)"), std::string::npos) << log;
      const testing::CrashModelFiles files = PowerCutFiles(scratch, dataFile);
      EXPECT_EQ(testing::CheckEveryPowerCut(log, files), std::vector<std::string>{});
      EXPECT_EQ(testing::NamesNotDurableAtTheEnd(log, files), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace orvane::testing
