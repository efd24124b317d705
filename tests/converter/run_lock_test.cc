// The run's locks through the seam: a lock held elsewhere refuses the run and changes nothing; a
// file system or host without locks is no reason to fail, but then no found backup is kept.
#include "converter/run_lock.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/data_file_bytes.h"
#include "support/reference_conversion.h"
#include "support/scratch_conversion.h"

namespace orvane::converter {
namespace {

using testing::Operation;

TEST(RunLock, AHeldLockRefusesTheRunAndNoLockAtAllLetsItGoOn) {
  const std::string sample = testing::DataFile099(testing::SampleGroups());
  // The first lock is the working directory's, the second the data file's.
  const struct {
    const char* why;
    int nth;
    int error;
    ConversionStatus status;
    Action action;
    Reason reason;
    std::string path;
  } cases[] = {
      {"directory held", 1, EWOULDBLOCK, ConversionStatus::kFailed, Action::kLock,
       Reason::kDirectoryInUse, "data.ov"},
      {"data file held", 2, EWOULDBLOCK, ConversionStatus::kFailed, Action::kLock,
       Reason::kDataFileInUse, "data.ov"},
      {"directory lock fails", 1, EIO, ConversionStatus::kFailed, Action::kLock, Reason::kNone,
       "."},
      {"data file lock fails", 2, EIO, ConversionStatus::kFailed, Action::kLock, Reason::kNone,
       "data.ov"},
      {"no locks on this file system", 0, ENOLCK, ConversionStatus::kConverted, Action::kNone,
       Reason::kNone, ""},
      {"no such operation", 0, EOPNOTSUPP, ConversionStatus::kConverted, Action::kNone,
       Reason::kNone, ""},
      {"directory not readable", 1, EACCES, ConversionStatus::kConverted, Action::kNone,
       Reason::kNone, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", sample);
    if (c.nth == 0) {
      run.fs.FailAll(Operation::kLock, c.error);
    } else {
      run.fs.FailNth(Operation::kLock, c.nth, c.error);
    }
    const ConversionOutcome outcome = run.Convert();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.action, c.action);
    EXPECT_EQ(outcome.reason, c.reason);
    EXPECT_EQ(outcome.path, c.path);
    if (c.status == ConversionStatus::kConverted) {
      EXPECT_EQ(run.scratch.Read("data.ov"), testing::ConvertReference(sample).output);
      EXPECT_EQ(run.scratch.Read("$$backup.ov"), sample);
    } else {
      // Refused before anything was created: not a byte read past the version word either.
      EXPECT_EQ(run.scratch.Read("data.ov"), sample);
      EXPECT_EQ(run.scratch.List(), std::set<std::string>{"data.ov"});
      EXPECT_EQ(run.marks.marks, "");
    }
  }
}

#ifndef _WIN32
// On the POSIX hosts, which lock directories and file-system roots, link files and give them
// modes.
TEST(RunLock, AFileSystemRootThatCannotBeReadLeavesTheDirectoryLockAndOtherFailuresStopTheRun) {
  // Where names do not identify files, the file system's root is locked; a root this user
  // may not read is no reason to refuse, and the working directory's own lock is then taken.
  const std::string sample = testing::DataFile099(testing::SampleGroups());
  for (const int error : {EACCES, EIO, EMFILE}) {
    SCOPED_TRACE(error);
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", sample);
    run.fs.PretendIdentityUnreliable();
    // The first lock is the working directory's root.
    run.fs.FailNth(Operation::kLock, 1, error);
    const ConversionOutcome outcome = run.Convert();
    if (error == EACCES) {
      EXPECT_EQ(outcome.status, ConversionStatus::kConverted);
      EXPECT_EQ(run.scratch.Read("data.ov"), testing::ConvertReference(sample).output);
      EXPECT_EQ(run.scratch.Read("$$backup.ov"), sample);
    } else {
      EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
      EXPECT_EQ(outcome.action, Action::kLock);
      EXPECT_EQ(outcome.error, error);
      EXPECT_EQ(outcome.path, ".");
      EXPECT_EQ(run.scratch.Read("data.ov"), sample);
      EXPECT_EQ(run.scratch.List(), std::set<std::string>{"data.ov"});
    }
  }
}

TEST(RunLock, WhereTheRootCannotBeLockedTheWorkingDirectoryStillIs) {
  // Another process holds the working directory; the root cannot be read. The run must not
  // go on as if the root's lock had covered the directory.
  const std::string sample = testing::DataFile099(testing::SampleGroups());
  testing::ScratchConversion run;
  run.scratch.Write("data.ov", sample);
  run.fs.PretendIdentityUnreliable();
  run.fs.FailNth(Operation::kLock, 1, EACCES);
  // Another run, as far as the directory's lock shows: the host-wide lock is not shared.
  run.fs.FailAll(Operation::kHostLock, ENOTSUP);
  const int other = ::open(run.scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  const ConversionOutcome outcome = run.Convert();
  ::close(other);
  EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
  EXPECT_EQ(outcome.reason, Reason::kDirectoryInUse);
  EXPECT_EQ(run.scratch.Read("data.ov"), sample);
  EXPECT_EQ(run.scratch.List(), std::set<std::string>{"data.ov"});
}

TEST(RunLock, AKilledRunsBackupIsKeptOnlyWhereEveryLockWasTaken) {
  // A killed run's second name of the data file, and a complete copy of it: kept where the
  // locks prove that no other run is alive, refused with EEXIST and nothing changed where any
  // lock could not be had (a live run's fresh backup looks the same).
  const std::string sample = testing::DataFile099(testing::SampleGroups());
  const struct {
    const char* why;
    Operation operation;
    int error;
    int nth = 0;  // 0: every call.
  } missing[] = {
      {"every lock taken", Operation::kCount, 0},
      {"no host-wide locks", Operation::kHostLock, ENOTSUP},
      {"host-wide locks refused to this user", Operation::kHostLock, EACCES},
      {"no locks on this file system", Operation::kLock, ENOLCK},
      // The second lock is the data file's own, the first the working directory's.
      {"no locks on the data file's file system", Operation::kLock, ENOLCK, 2},
  };
  for (const bool copy : {false, true}) {
    for (const auto& m : missing) {
      SCOPED_TRACE(std::string(m.why) + (copy ? ", a copy" : ", a second name"));
      testing::ScratchConversion run;
      run.scratch.Write("data.ov", sample);
      if (copy) {
        run.scratch.Write("$$backup.ov", sample);
        ASSERT_EQ(::chmod(run.scratch.PathOf("$$backup.ov").c_str(), 0644), 0);
        ASSERT_EQ(::chmod(run.scratch.PathOf("data.ov").c_str(), 0644), 0);
      } else {
        ASSERT_EQ(::link(run.scratch.PathOf("data.ov").c_str(),
                         run.scratch.PathOf("$$backup.ov").c_str()),
                  0);
      }
      if (m.operation != Operation::kCount && m.nth == 0) run.fs.FailAll(m.operation, m.error);
      if (m.nth != 0) run.fs.FailNthAsSetting(m.operation, m.nth, m.error);
      const ConversionOutcome outcome = run.Convert();
      if (m.operation == Operation::kCount) {
        EXPECT_EQ(outcome.status, ConversionStatus::kConverted);
        EXPECT_EQ(run.scratch.Read("data.ov"), testing::ConvertReference(sample).output);
      } else {
        EXPECT_EQ(outcome.status, ConversionStatus::kFailed);
        EXPECT_EQ(outcome.action, Action::kCreateBackup);
        EXPECT_EQ(outcome.error, EEXIST);
        EXPECT_EQ(outcome.reason, Reason::kNone);
        EXPECT_EQ(run.scratch.Read("data.ov"), sample);
      }
      EXPECT_EQ(run.scratch.Read("$$backup.ov"), sample);
      EXPECT_EQ(run.scratch.List(), (std::set<std::string>{"data.ov", "$$backup.ov"}));
    }
  }
}

TEST(RunLock, HostWideLocksAreKeyedByDeviceAndInodeAndTakenOnce) {
  // The working directory's key and the data file's, each its device and inode number in
  // hexadecimal; where names do not identify files, the device alone, taken once for both.
  const std::string sample = testing::DataFile099(testing::SampleGroups());
  for (const bool unreliable : {false, true}) {
    SCOPED_TRACE(unreliable ? "identity unreliable" : "identity holds");
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", sample);
    if (unreliable) run.fs.PretendIdentityUnreliable();
    struct stat directory {};
    struct stat data {};
    ASSERT_EQ(::stat(run.scratch.path().c_str(), &directory), 0);
    ASSERT_EQ(::stat(run.scratch.PathOf("data.ov").c_str(), &data), 0);
    ASSERT_EQ(run.Convert().status, ConversionStatus::kConverted);
    const auto hex = [](unsigned long long n) {
      char text[32];
      std::snprintf(text, sizeof text, "%llx", n);
      return std::string(text);
    };
    const std::string device = "d" + hex(directory.st_dev);
    // Asked for once each, and let go once each.
    const std::vector<std::string> expected =
        unreliable ? std::vector<std::string>{device}
                   : std::vector<std::string>{device + "-i" + hex(directory.st_ino),
                                              device + "-i" + hex(data.st_ino)};
    EXPECT_EQ(run.fs.hostWideKeys(), expected);
    EXPECT_EQ(run.fs.calls(Operation::kHostLock), unreliable ? 2 : 4);
  }
}
#endif

}  // namespace
}  // namespace orvane::converter
