// Tests of the owned file and the temporary output: what each closes and removes, when, in which
// order, and what it tells of a failure.
#include "platform/owned_file.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/faulty_file_system.h"
#include "support/memory_file_system.h"

namespace orvane::platform {
namespace {

using testing::FaultyFileSystem;
using testing::MemoryFileSystem;
using testing::Operation;

// A file system in memory under the counting seam, with one file in it, and the names of the
// calls that reached the memory, in order.
class OwnedFileTest : public ::testing::Test {
 protected:
  // The callback writes into this fixture's calls_, so the log shows what reached the memory,
  // while the counts in fs_ show what was asked of the seam.
  OwnedFileTest() {
    memory_.Put("data.ov", "content");
    memory_.OnEveryCall([this](const char* call) { calls_.push_back(call); });
  }

  // Opens through the seam, then empties the log, so that a test sees only the calls that come
  // after. The counts in fs_ are not reset, but no close has been counted yet.
  FileHandle OpenData() {
    FileHandle file;
    EXPECT_TRUE(fs_.OpenForReading("data.ov", &file).ok());
    EXPECT_TRUE(file.valid());
    calls_.clear();
    return file;
  }
  // True when `file` is no longer open: the memory does not know it any more.
  bool IsClosed(FileHandle file) { return memory_.Close(file).error() == EBADF; }

  MemoryFileSystem memory_;
  // Holds on to memory_, which is declared first and so is built before it and destroyed after it.
  FaultyFileSystem fs_{memory_};
  std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

TEST_F(OwnedFileTest, ClosesItsFileWhenItGoes) {
  const FileHandle handle = OpenData();
  {
    OwnedFile file(fs_, handle);
    EXPECT_TRUE(file.valid());
    EXPECT_EQ(file.get().native, handle.native);
    EXPECT_EQ(fs_.calls(Operation::kClose), 0);
  }
  EXPECT_EQ(fs_.calls(Operation::kClose), 1);
  // Compared before IsClosed, which itself calls Close on the memory. That call goes around fs_
  // and so leaves the seam's counts alone.
  EXPECT_EQ(calls_, Calls{"close"});
  EXPECT_TRUE(IsClosed(handle));
}

// The handle is given up even when the close fails. On Linux a failed close has usually freed the
// number already, and a second try could close a file opened since under the same number.
TEST_F(OwnedFileTest, ACheckedCloseTellsItsFailureAndSpendsTheHandle) {
  const FileHandle handle = OpenData();
  fs_.FailNth(Operation::kClose, 1, EIO);
  {
    OwnedFile file(fs_, handle);
    const SysResult r = file.Close();
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), EIO);
    EXPECT_FALSE(file.valid());
  }
  // A failed close is not tried again when the owner goes.
  EXPECT_EQ(fs_.calls(Operation::kClose), 1);
}

TEST_F(OwnedFileTest, ACheckedCloseThatWorksIsTheOnlyClose) {
  const FileHandle handle = OpenData();
  {
    OwnedFile file(fs_, handle);
    EXPECT_TRUE(file.Close().ok());
    EXPECT_TRUE(IsClosed(handle));
    // The second Close finds no handle and succeeds without reaching the file system, which the
    // count of 1 below confirms.
    EXPECT_TRUE(file.Close().ok()) << "nothing open is nothing to fail";
  }
  EXPECT_EQ(fs_.calls(Operation::kClose), 1);
}

TEST_F(OwnedFileTest, AMovedFileIsClosedOnceByItsLastOwner) {
  const FileHandle handle = OpenData();
  {
    // Declared outside the inner block so that it outlives first and second. Both are empty when
    // they go, one after a move construction and the other after a move assignment.
    OwnedFile last;
    {
      OwnedFile first(fs_, handle);
      OwnedFile second(std::move(first));
      EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): what a move leaves.
      last = std::move(second);
      EXPECT_FALSE(second.valid());  // NOLINT(bugprone-use-after-move): what a move leaves.
    }
    EXPECT_EQ(fs_.calls(Operation::kClose), 0) << "a moved-from owner closed the file";
    EXPECT_EQ(last.get().native, handle.native);
  }
  EXPECT_EQ(fs_.calls(Operation::kClose), 1);
  EXPECT_TRUE(IsClosed(handle));
}

TEST_F(OwnedFileTest, AFileMovedOntoAnotherClosesTheOneThatWasThere) {
  const FileHandle first = OpenData();
  const FileHandle second = OpenData();
  {
    OwnedFile file(fs_, first);
    file = OwnedFile(fs_, second);
    // The one close so far is that of the first file, made by the assignment; the emptied
    // temporary on the right closes nothing.
    EXPECT_EQ(fs_.calls(Operation::kClose), 1);
    EXPECT_TRUE(IsClosed(first));
  }
  EXPECT_EQ(fs_.calls(Operation::kClose), 2);
  EXPECT_TRUE(IsClosed(second));
}

// After release the owner is empty and its destructor does nothing, so a caller that drops the
// returned handle leaves the file open.
TEST_F(OwnedFileTest, AReleasedFileIsTheCallersToClose) {
  const FileHandle handle = OpenData();
  FileHandle released;
  {
    OwnedFile file(fs_, handle);
    released = file.release();
    EXPECT_FALSE(file.valid());
  }
  EXPECT_EQ(fs_.calls(Operation::kClose), 0);
  EXPECT_EQ(released.native, handle.native);
  // The close works only if the memory still knows the handle, so it both proves the file was open
  // and cleans up.
  EXPECT_TRUE(memory_.Close(released).ok()) << "the released file was closed";
}

TEST_F(OwnedFileTest, OpensIntoAnOwnerOnlyWhatCouldBeOpened) {
  {
    OwnedFile file;
    EXPECT_TRUE(OpenForReading(fs_, "data.ov", &file).ok());
    EXPECT_TRUE(file.valid());
    OwnedFile none;
    EXPECT_EQ(OpenForReading(fs_, "missing.ov", &none).error(), ENOENT);
    EXPECT_FALSE(none.valid());
  }
  // Two owners went but only one held a file: the failed open left the other empty.
  EXPECT_EQ(fs_.calls(Operation::kClose), 1);
}

// The same setting for the outputs.
using TemporaryOutputTest = OwnedFileTest;

// The path and handle are copied out because the output is gone by the time they are checked.
// Closing comes before removing, since Windows commonly refuses to remove a file that is still
// open.
TEST_F(TemporaryOutputTest, AnOutputThatIsNotKeptLosesItsFileAndThenItsName) {
  std::string path;
  FileHandle handle;
  {
    TemporaryOutput output(fs_);
    ASSERT_TRUE(output.CreateTemporary("").ok());
    path = output.path();
    handle = output.handle();
    EXPECT_TRUE(output.holdsName());
    EXPECT_TRUE(memory_.Exists(path));
    calls_.clear();
  }
  EXPECT_EQ(calls_, (Calls{"close", "remove"}));
  EXPECT_FALSE(memory_.Exists(path));
  EXPECT_TRUE(IsClosed(handle));
  EXPECT_EQ(memory_.Names(), std::vector<std::string>{"data.ov"});
}

// Keep ends only the duty to remove the name. The path can still be asked for, and the file stays
// open until the output goes.
TEST_F(TemporaryOutputTest, AKeptOutputKeepsItsNameAndStillClosesItsFile) {
  std::string path;
  FileHandle handle;
  {
    TemporaryOutput output(fs_);
    ASSERT_TRUE(output.CreateNew("made.ov").ok());
    path = output.path();
    handle = output.handle();
    output.Keep();
    EXPECT_FALSE(output.holdsName());
    EXPECT_EQ(output.path(), "made.ov");
    calls_.clear();
  }
  EXPECT_EQ(calls_, Calls{"close"});
  EXPECT_EQ(fs_.calls(Operation::kRemove), 0);
  EXPECT_TRUE(memory_.Exists(path));
  EXPECT_TRUE(IsClosed(handle));
}

TEST_F(TemporaryOutputTest, AnOutputWhoseFileWasClosedLosesOnlyItsName) {
  TemporaryOutput output(fs_);
  ASSERT_TRUE(output.CreateTemporary("").ok());
  const std::string path = output.path();
  // Closing through file() empties the owner inside the output, so Discard has no handle left to
  // close and goes straight to the removal.
  EXPECT_TRUE(output.file().Close().ok());
  calls_.clear();
  EXPECT_TRUE(output.Discard().ok());
  EXPECT_EQ(calls_, Calls{"remove"});
  EXPECT_FALSE(memory_.Exists(path));
  EXPECT_FALSE(output.holdsName());
  calls_.clear();
  EXPECT_TRUE(output.Discard().ok()) << "a discarded output has nothing left to remove";
  EXPECT_EQ(calls_, Calls{});
}

// HoldName takes charge of a name that already exists and opens nothing, so no close appears in
// the log. Removing "second.ov" takes away one link only; "data.ov" keeps the content.
TEST_F(TemporaryOutputTest, ANameHeldWithoutAFileIsRemovedUnlessKept) {
  ASSERT_TRUE(fs_.LinkNoReplace("data.ov", "second.ov").ok());
  ASSERT_TRUE(fs_.LinkNoReplace("data.ov", "third.ov").ok());
  calls_.clear();
  {
    TemporaryOutput second(fs_);
    second.HoldName("second.ov");
    TemporaryOutput third(fs_);
    third.HoldName("third.ov");
    third.Keep();
  }
  EXPECT_EQ(calls_, Calls{"remove"});
  EXPECT_FALSE(memory_.Exists("second.ov"));
  EXPECT_TRUE(memory_.Exists("third.ov"));
  EXPECT_TRUE(memory_.Exists("data.ov"));
}

TEST_F(TemporaryOutputTest, AFailedRemovalWhenTheOutputGoesIsRecordedWithTheHostsReason) {
  // Declared before the output, which keeps a pointer to it and writes to it from its destructor;
  // the list must live longer than the output.
  std::vector<FailedRemoval> failures;
  std::string path;
  {
    TemporaryOutput output(fs_, &failures);
    ASSERT_TRUE(output.CreateTemporary("").ok());
    path = output.path();
    // Set only after the file was made, so that the destructor's removal is what fails. A
    // destructor can return no result, hence the list.
    fs_.FailAll(Operation::kRemove, EACCES);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].path, path);
  EXPECT_EQ(failures[0].error, EACCES);
  EXPECT_TRUE(memory_.Exists(path));
}

// Discard gives up the name whether or not the removal works. The destructor therefore neither
// tries again, as the single remove call shows, nor adds to the list what the caller was already
// told.
TEST_F(TemporaryOutputTest, AFailedDiscardIsToldToItsCallerNotRecordedAgain) {
  std::vector<FailedRemoval> failures;
  std::string path;
  {
    TemporaryOutput output(fs_, &failures);
    ASSERT_TRUE(output.CreateTemporary("").ok());
    path = output.path();
    fs_.FailNth(Operation::kRemove, 1, EROFS);
    const SysResult r = output.Discard();
    EXPECT_EQ(r.error(), EROFS);
    EXPECT_FALSE(output.holdsName()) << "a name that could not be removed is told once";
  }
  EXPECT_TRUE(failures.empty());
  EXPECT_EQ(fs_.calls(Operation::kRemove), 1);
  EXPECT_TRUE(memory_.Exists(path));
}

// An output holds one file at a time: creating another through it first gets rid of the one it
// holds, so a caller that wants the old file must call Keep before.
TEST_F(TemporaryOutputTest, ANewFileForAnOutputTakesTheOldOnesPlace) {
  std::vector<FailedRemoval> failures;
  TemporaryOutput output(fs_, &failures);
  ASSERT_TRUE(output.CreateTemporary("").ok());
  const std::string first = output.path();
  ASSERT_TRUE(output.CreateNew("made.ov").ok());
  EXPECT_FALSE(memory_.Exists(first));
  EXPECT_EQ(output.path(), "made.ov");
  // A creation that fails leaves the output holding nothing.
  EXPECT_EQ(output.CreateNew("data.ov").error(), EEXIST);
  EXPECT_FALSE(output.holdsName());
  // The earlier file is gone although the creation failed, while "data.ov", which the output never
  // made, is left alone.
  EXPECT_FALSE(memory_.Exists("made.ov"));
  EXPECT_TRUE(memory_.Exists("data.ov"));
  EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace orvane::platform
