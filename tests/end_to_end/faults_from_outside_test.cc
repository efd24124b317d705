// The host's failures injected into the real executable from outside with strace: the Nth call
// of every kind that touches files, a writeback, and the direct writes of a large file.
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "converter/command_line.h"
#include "converter/direct_writer.h"
#include "end_to_end/real_faults.h"
#include "support/crash_model.h"
#include "support/data_file_bytes.h"
#include "support/reference_conversion.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"
#include "support/strace_log.h"
#include "support/traced_tool.h"

namespace orvane::testing {
namespace {

using namespace std::string_literals;
using converter::kExitConverted;
using converter::kExitConvertedWithWarning;
using converter::kExitNotConverted;

TEST(RealFaults, AFailedSystemCallOfTheRealExecutableBreaksNoPromise) {
  // From outside, no seam: the Nth call of each kind that touches files fails with EIO, for
  // N = 1, 2, ... until the run no longer makes it.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  testing::ScratchDirectory logs;
  std::map<InjectedCallClass, int> injectedRuns;
  for (const char* syscall : {"openat", "read", "write", "fsync", "close", "newfstatat", "fstat",
                              "fchmod", "fchown", "linkat", "rename", "unlink"}) {
    for (int n = 1; n < 60; ++n) {
      SCOPED_TRACE(std::string(syscall) + " #" + std::to_string(n) + " fails with EIO");
      testing::ScratchDirectory scratch;
      scratch.Write("data.ov", Original());
      // A file of another user, so that root gives the converted file its owner.
      if (std::string(syscall) == "fchown" && ::geteuid() == 0) {
        ASSERT_EQ(::chown(scratch.PathOf("data.ov").c_str(), 65534, 65534), 0);
      }
      bool injected = false;
      testing::InjectedCall where;
      std::string log;
      const ToolRun run =
          RunWithInjection(scratch, logs.path(), syscall, "error=EIO", n, &injected, &where, &log);
      const bool converted = ExpectPromisesHold(scratch, false);
      // And at every call of the run, whatever a power cut would have left.
      EXPECT_EQ(testing::CheckEveryPowerCut(log, PowerCutFiles(scratch)),
                std::vector<std::string>{});
      if (!injected) {
        EXPECT_EQ(run.exitStatus, kExitConverted);
        EXPECT_TRUE(converted);
        break;
      }
      ++injectedRuns[where.kind];
      // Each call has one right outcome. Before the replacement, a failure is a failure: the
      // run reports it and leaves everything as it was, unless the call is one that nothing
      // depends on. After it, the conversion stands, and the run says so.
      SCOPED_TRACE(std::string(testing::InjectedCallClassName(where.kind)) + ": " + where.call);
      const bool convertedStatus =
          run.exitStatus == kExitConverted || run.exitStatus == kExitConvertedWithWarning;
      switch (where.kind) {
        case InjectedCallClass::kNotInjected:
          ADD_FAILURE() << "strace injected a failure that its log does not show as a call:\n"
                        << log;
          break;
        case InjectedCallClass::kByTheLoader:
          // The promises above hold whatever the loader made of it.
          break;
        case InjectedCallClass::kBeforeTheReplacement:
          EXPECT_EQ(run.exitStatus, kExitNotConverted) << Tail(run.output);
          EXPECT_FALSE(converted);
          EXPECT_FALSE(scratch.Exists("$$backup.ov"));
          EXPECT_NE(run.output.find("Input/output error"), std::string::npos) << Tail(run.output);
          break;
        case InjectedCallClass::kNothingDependsOnIt:
        case InjectedCallClass::kAfterTheReplacement:
          EXPECT_TRUE(convertedStatus) << run.exitStatus;
          EXPECT_TRUE(converted);
          break;
      }
      if (::testing::Test::HasFailure()) return;
    }
  }
  int total = 0;
  for (const auto& [kind, runs] : injectedRuns) total += runs;
  std::printf("%d system-call failures injected into the real executable:", total);
  for (const InjectedCallClass kind :
       {InjectedCallClass::kByTheLoader, InjectedCallClass::kNothingDependsOnIt,
        InjectedCallClass::kBeforeTheReplacement, InjectedCallClass::kAfterTheReplacement}) {
    std::printf(" %d %s;", injectedRuns[kind], testing::InjectedCallClassName(kind));
  }
  std::printf("\n");
  // Every class of outcome was met, so that each of the checks above was made.
  EXPECT_GT(injectedRuns[InjectedCallClass::kBeforeTheReplacement], 0);
  EXPECT_GT(injectedRuns[InjectedCallClass::kAfterTheReplacement], 0);
  EXPECT_GT(injectedRuns[InjectedCallClass::kNothingDependsOnIt], 0);
}

TEST(RealFaults, AFailedWritebackOfTheRealExecutableIsAFailedWrite) {
  // A converted file of over two writeback windows: the first call starts one, the third
  // waits for it. The data file stays under the size from which the converted file goes
  // past the cache, where there is no writeback to follow.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const std::string large = testing::DataFile099(testing::ManyItems(50000));
  const std::string converted = testing::DataFile100(testing::ManyItems(50000));
  ASSERT_LT(large.size(), converter::DirectWriteSettings().fromSize);
  ASSERT_GT(converted.size(), 2 * converter::kWriteBehindWindow);
  testing::ScratchDirectory logs;
  for (int n : {1, 3}) {
    SCOPED_TRACE("sync_file_range #" + std::to_string(n) + " fails with EIO");
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", large);
    bool injected = false;
    const ToolRun run =
        // A pattern, since 32-bit ARM names the call sync_file_range2.
        RunWithInjection(scratch, logs.path(), "/sync_file_range", "error=EIO", n, &injected);
    EXPECT_TRUE(injected);
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_TRUE(std::regex_search(
        run.output,
        std::regex("\nCannot write the converted file \"" + testing::TemporaryNamePattern() +
                   "\": Input/output error\nDone\\.\\.\\.\n$")))
        << run.output.substr(run.output.size() > 200 ? run.output.size() - 200 : 0);
    EXPECT_FALSE(ExpectPromisesHold(scratch, false, large, converted));
    EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
  }
}

TEST(RealFaults, AFailedOrShortDirectWriteOfTheRealExecutableChangesNothing) {
  // The host's own failures of the direct writes, from outside: the first write (made by the
  // run's own thread), a worker's write, one that comes back short, the cut to the size.
  if (!testing::CanTrace()) GTEST_SKIP() << "needs strace, natively, without a sanitizer";
  const struct {
    const char* why;
    const char* injection;
    const char* reported;  // The reason the run must give, or null for a conversion.
  } cases[] = {
      {"the first write fails", "inject=pwrite64:error=EIO:when=1", "Input/output error"},
      {"a worker's write finds the disk full", "inject=pwrite64:error=ENOSPC:when=2",
       "No space left on device"},
      {"a write stops inside a unit", "inject=pwrite64:retval=100:when=2", "Input/output error"},
      {"a write takes nothing", "inject=pwrite64:retval=0:when=2", "No space left on device"},
      {"the file cannot be cut to its size", "inject=ftruncate:error=EIO", "Input/output error"},
      {"the first write is refused: all of it again through the cache",
       "inject=pwrite64:error=EINVAL:when=1", nullptr},
      {"no room can be given beforehand", "inject=fallocate:error=ENOSPC", nullptr},
      // The run's seventh fcntl is the one that asks for direct writes (after five looks at
      // the standard streams and one at the file's flags), as older kernels refuse on tmpfs.
      {"direct writes refused when asked for: all through the cache",
       "inject=fcntl:error=EINVAL:when=7", nullptr},
  };
  // strace counts each thread's calls apart, so a second write of a worker needs more chunks
  // than the run's own first write and one for each writer in flight: the large file, and
  // as many more groups like its own as that takes with the shipped chunks.
  const converter::DirectWriteSettings shipped;
  std::string original = LargeOriginal();
  while (testing::ConvertReference(original).output.size() <=
         (shipped.inFlight + 1) * shipped.chunk) {
    original += LargeOriginal().substr(4);
  }
  const std::string converted = testing::ConvertReference(original).output;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchDirectory scratch;
    scratch.Write("data.ov", original);
    std::string log;
    const ToolRun run =
        RunLargeTraced(scratch, "fcntl,pwrite64,fallocate,ftruncate", {"-e", c.injection}, &log);
    if (log.find("O_DIRECT") == std::string::npos) GTEST_SKIP() << "no direct writes here";
    EXPECT_NE(log.find("(INJECTED)"), std::string::npos) << log;
    if (std::string(c.injection).rfind("inject=fcntl", 0) == 0) {
      EXPECT_TRUE(std::regex_search(
          log, std::regex("F_SETFL, [^)]*O_DIRECT[^)]*\\) += -1 EINVAL .*\\(INJECTED\\)")))
          << log;
      EXPECT_EQ(log.find("pwrite64("), std::string::npos)
          << "no write at an offset through the cache";
    }
    if (c.reported == nullptr) {
      EXPECT_EQ(run.exitStatus, kExitConverted) << Tail(run.output);
      EXPECT_EQ(scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
      EXPECT_TRUE(scratch.Read("data.ov") == converted);
      EXPECT_TRUE(scratch.Read("$$backup.ov") == original);
      continue;
    }
    EXPECT_EQ(run.exitStatus, kExitNotConverted);
    EXPECT_TRUE(std::regex_search(run.output, std::regex("\nCannot write the converted file \"" +
                                                         testing::TemporaryNamePattern() + "\": " +
                                                         c.reported + "\nDone\\.\\.\\.\n$")))
        << Tail(run.output);
    EXPECT_EQ(scratch.List(), std::set<std::string>{"data.ov"});
    EXPECT_TRUE(scratch.Read("data.ov") == original);
  }
}

}  // namespace
}  // namespace orvane::testing
