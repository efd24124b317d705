// The run's locks through the seam: a lock held elsewhere refuses the run and changes nothing; a
// file system without locks is no reason to fail.
#include "converter/run_lock.h"

#include <cerrno>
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

}  // namespace
}  // namespace orvane::converter
