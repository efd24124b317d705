// A final rename that the file system did not answer, through the seam: the outcome tells it as
// its own status, keeps the backup and the converted file, and removes nothing.
#include <cerrno>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "converter/conversion_run.h"
#include "support/reference_conversion.h"
#include "support/scratch_conversion.h"
#include "support/temporary_names.h"

namespace orvane::converter {
namespace {

using testing::Operation;

TEST(FinalRename, AFileSystemThatStopsAnsweringKeepsBothFilesAndSaysWhere) {
  const struct {
    int error;
    ConversionStatus status;
  } cases[] = {
      {ENOTCONN, ConversionStatus::kFileSystemLost},
      {ECONNABORTED, ConversionStatus::kFileSystemLost},
      // A refusal that says what it is: the data file is as it was, and the files go.
      {EIO, ConversionStatus::kFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.error));
    testing::ScratchConversion run;
    run.scratch.Write("data.ov", testing::Sample());
    // On this disk the backup is a second name, so the only replacing rename is the last.
    run.fs.FailNth(Operation::kReplace, 1, c.error);
    const ConversionOutcome outcome = run.Convert();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.action, Action::kReplaceDataFile);
    EXPECT_EQ(outcome.path, "data.ov");
    EXPECT_EQ(outcome.error, c.error);
    EXPECT_TRUE(outcome.leftovers.empty());
    EXPECT_TRUE(run.scratch.Read("data.ov") == testing::Sample());
    if (c.status == ConversionStatus::kFailed) {
      EXPECT_EQ(outcome.reason, Reason::kNone);
      EXPECT_TRUE(outcome.kept.empty());
      EXPECT_EQ(run.scratch.List(), std::set<std::string>{"data.ov"});
      continue;
    }
    EXPECT_EQ(outcome.reason, Reason::kFileSystemStoppedAnswering);
    ASSERT_EQ(outcome.kept.size(), 2u);
    EXPECT_EQ(outcome.kept[0].kind, Leftover::Kind::kBackup);
    EXPECT_EQ(outcome.kept[0].path, "$$backup.ov");
    EXPECT_EQ(outcome.kept[1].kind, Leftover::Kind::kFinishedConvertedFile);
    const std::string converted = outcome.kept[1].path;
    EXPECT_TRUE(testing::IsTemporaryName(converted)) << converted;
    EXPECT_EQ(run.scratch.List(), (std::set<std::string>{"$$backup.ov", "data.ov", converted}));
    EXPECT_TRUE(run.scratch.Read("$$backup.ov") == testing::Sample());
    EXPECT_TRUE(run.scratch.Read(converted) == testing::SampleConverted());
  }
}

}  // namespace
}  // namespace orvane::converter
