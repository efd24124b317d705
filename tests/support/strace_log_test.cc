// Tests the reading of strace's logs on logs of the real executable, captured with and without -y
// and -f.
#include "support/strace_log.h"

#include <map>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/saved_strace_logs.h"

namespace orvane::testing {
namespace {

// The logs in tests/support/strace_logs were written by strace around real runs of the tool
// on examples/sample.ov (and, for the threads, on a generated file of 20 MB), each with the
// injection its name tells, and are kept as strace wrote them.

TEST(StraceLog, EachInjectedCallFallsInTheClassOfItsPlaceInTheRun) {
  using C = InjectedCallClass;
  const struct {
    const char* log;
    const char* syscall;
    InjectedCallClass kind;
    const char* call;  // The injected call, whole.
  } cases[] = {
      // The fifth close is the loader's, of libm, before the tool's first look at its
      // standard input.
      {"loader_close.log", "close", C::kByTheLoader,
       "close(3)                                = -1 EIO (Input/output error) (INJECTED)"},
      {"loader_close_y.log", "close", C::kByTheLoader,
       "close(3</usr/lib/x86_64-linux-gnu/libm.so.6>) = -1 EIO (Input/output error) (INJECTED)"},
      // The sixth, the converted file's, whose failure the run must report. Under -y the
      // tool's first call reads "fcntl(0</dev/null>, F_GETFD)".
      {"converted_close.log", "close", C::kBeforeTheReplacement,
       "close(5)                                = -1 EIO (Input/output error) (INJECTED)"},
      {"converted_close_y.log", "close", C::kBeforeTheReplacement,
       "close(5</tmp/fw/cap/run/orvane-upgrade-BkLNrf.tmp>) = -1 EIO (Input/output error) "
       "(INJECTED)"},
      // The eighth, of the data file the run only read.
      {"data_close.log", "close", C::kNothingDependsOnIt,
       "close(4)                                = -1 EIO (Input/output error) (INJECTED)"},
      {"data_close_y.log", "close", C::kNothingDependsOnIt,
       "close(4</tmp/fw/cap/run/data.ov>)       = -1 EIO (Input/output error) (INJECTED)"},
      // The fifth close, of the data file's lock in /run/lock, whose name already went: it
      // lets go of a lock that nothing needs any more.
      {"lock_close_y.log", "close", C::kNothingDependsOnIt,
       "close(6</run/lock/orvane-upgrade.dfe00-ia92003.lock>(deleted)) = -1 EIO (Input/output "
       "error) (INJECTED)"},
      // The lock file's name looked at while the lock is taken: its failure stops the run.
      {"lock_taken_name_stat_y.log", "newfstatat", C::kBeforeTheReplacement,
       "newfstatat(AT_FDCWD</tmp/fw/cap/run>, \"/run/lock/orvane-upgrade.dfe00-ia920bf.lock\", "
       "0x7ffe4b948890, AT_SYMLINK_NOFOLLOW) = -1 EIO (Input/output error) (INJECTED)"},
      // The data file's lock let go, its name and then its descriptor looked at before the
      // name is removed: nothing depends on them.
      {"lock_released_name_stat_y.log", "newfstatat", C::kNothingDependsOnIt,
       "newfstatat(AT_FDCWD</tmp/fw/cap/run>, \"/run/lock/orvane-upgrade.dfe00-ia92033.lock\", "
       "0x7fff3c689530, AT_SYMLINK_NOFOLLOW) = -1 EIO (Input/output error) (INJECTED)"},
      {"lock_released_fstat_y.log", "newfstatat", C::kNothingDependsOnIt,
       "newfstatat(6</run/lock/orvane-upgrade.dfe00-ia92033.lock>, \"\", 0x7fff6896a840, "
       "AT_EMPTY_PATH) = -1 EIO (Input/output error) (INJECTED)"},
      // The data file's lock file removed as the lock is let go, where the looks at it are not
      // traced: nothing depends on it.
      {"lock_released_unlink_y.log", "unlink", C::kNothingDependsOnIt,
       "unlink(\"/run/lock/orvane-upgrade.dfe00-ia92003.lock\") = -1 EIO (Input/output error) "
       "(INJECTED)"},
      // The first write, of the marks to standard output.
      {"console_write_y.log", "write", C::kNothingDependsOnIt,
       R"c(write(1<pipe:[68156]>, "\nM A A \nM \nM A A A \n", 20) = -1 EIO (Input/output error) (INJECTED))c"},
      // The third fsync, of the directory after the rename.
      {"directory_sync_after_rename.log", "fsync", C::kAfterTheReplacement,
       "fsync(4)                                = -1 EIO (Input/output error) (INJECTED)"},
      {"directory_sync_after_rename_y.log", "fsync", C::kAfterTheReplacement,
       "fsync(4</tmp/fw/cap/run>)               = -1 EIO (Input/output error) (INJECTED)"},
      // The backup a copy, named by a rename after both links and the move that never
      // replaces were refused: that rename is not the replacement. The third fsync is the
      // working directory's, before the data file is replaced.
      {"copy_renamed_then_directory_sync_y.log", "fsync", C::kBeforeTheReplacement,
       "fsync(5</tmp/fw/cap/run>)               = -1 EIO (Input/output error) (INJECTED)"},
      {"copy_renamed_then_directory_sync_y.log", "linkat", C::kBeforeTheReplacement,
       R"c(linkat(AT_FDCWD</tmp/fw/cap/run>, "/proc/self/fd/4", AT_FDCWD</tmp/fw/cap/run>, "$$backup.ov", AT_SYMLINK_FOLLOW) = -1 EPERM (Operation not permitted) (INJECTED))c"},
      {"copy_renamed_then_directory_sync_y.log", "renameat2", C::kBeforeTheReplacement,
       R"c(renameat2(AT_FDCWD</tmp/fw/cap/run>, "orvane-upgrade-QI9TV0.tmp", AT_FDCWD</tmp/fw/cap/run>, "$$backup.ov", RENAME_NOREPLACE) = -1 ENOSYS (Function not implemented) (INJECTED))c"},
      // `strace -f` on a large file written past the cache by worker threads: each thread's
      // second write fails, and the first of them to end was cut in two by other threads'
      // lines.
      {"threads_direct_write.log", "pwrite64", C::kBeforeTheReplacement,
       R"c(pwrite64(5, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0PeMz"..., 4194304, 20971520)           = -1 EIO (Input/output error) (INJECTED) (DELAYED))c"},
      {"threads_direct_write_y.log", "pwrite64", C::kBeforeTheReplacement,
       R"c(pwrite64(5</tmp/fw/cap/run/orvane-upgrade-GGNcil.tmp>, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\08JiVb1F bkA8"..., 4194304, 16777216)           = -1 EIO (Input/output error) (INJECTED) (DELAYED))c"},
      // No injection, or one of another call than the one asked for.
      {"nothing_injected_y.log", "close", C::kNotInjected, ""},
      {"converted_close_y.log", "fsync", C::kNotInjected, ""},
      {"directory_sync_after_rename_y.log", "fdatasync", C::kNotInjected, ""},
  };
  std::map<InjectedCallClass, int> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.log) + ", " + c.syscall);
    const InjectedCall found = FindInjectedCall(SavedStraceLog(c.log), c.syscall);
    EXPECT_EQ(InjectedCallClassName(found.kind), std::string(InjectedCallClassName(c.kind)));
    EXPECT_EQ(found.call, c.call);
    ++seen[found.kind];
  }
  // Every class, each from a log with -y and (but for the call on a standard stream) without.
  EXPECT_EQ(seen, (std::map<InjectedCallClass, int>{{C::kNotInjected, 3},
                                                    {C::kByTheLoader, 2},
                                                    {C::kNothingDependsOnIt, 7},
                                                    {C::kBeforeTheReplacement, 8},
                                                    {C::kAfterTheReplacement, 2}}));
}

TEST(StraceLog, ThreadsCallsCutInTwoAreJoinedWhereTheyEnded) {
  for (const char* name : {"threads_direct_write.log", "threads_direct_write_y.log"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> calls = StraceCalls(SavedStraceLog(name));
    // Five threads wrote the converted file's six chunks of 4 MiB and its tail of 1.25 MiB,
    // two of those writes failed; every call is whole and without its thread's id.
    std::map<std::string, int> writes;  // Offset -> writes of it.
    const std::regex write(R"re(^pwrite64\(.*, \d+, (\d+)\) += )re");
    for (const std::string& call : calls) {
      EXPECT_EQ(call.find("unfinished"), std::string::npos) << call;
      EXPECT_EQ(call.find("resumed"), std::string::npos) << call;
      EXPECT_FALSE(call[0] >= '0' && call[0] <= '9') << call;
      std::smatch m;
      if (std::regex_search(call, m, write)) ++writes[m[1]];
    }
    EXPECT_EQ(writes, (std::map<std::string, int>{{"0", 1},
                                                  {"4194304", 1},
                                                  {"8388608", 1},
                                                  {"12582912", 1},
                                                  {"16777216", 1},
                                                  {"20971520", 1},
                                                  {"25165824", 1}}));
    // The log's first and last calls, in their places.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front().rfind("openat(AT_FDCWD", 0), 0u) << calls.front();
    EXPECT_EQ(calls.back().rfind("write(1", 0), 0u) << calls.back();
  }
}

}  // namespace
}  // namespace orvane::testing
