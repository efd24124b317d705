// What keeps two processes apart on a POSIX host: a name claimed by CreateNew, and a lock that
// the whole host shares, whatever another user left under its name.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "support/scratch_directory.h"

namespace orvane::platform {
namespace {

TEST(Exclusion, CreateNewNeverOpensOrEmptiesWhatIsThere) {
  FileSystem& fs = HostFileSystem();
  testing::ScratchDirectory scratch;
  scratch.Write("taken", "the only copy");
  ASSERT_EQ(::symlink(scratch.PathOf("taken").c_str(), scratch.PathOf("link").c_str()), 0);
  ASSERT_EQ(::symlink(scratch.PathOf("missing").c_str(), scratch.PathOf("dangling").c_str()), 0);
  for (const char* name : {"taken", "link", "dangling"}) {
    SCOPED_TRACE(name);
    FileHandle file;
    const SysResult r = fs.CreateNew(scratch.PathOf(name), &file);
    EXPECT_FALSE(r.ok());
    if (r.ok()) (void)fs.Close(file);
    EXPECT_EQ(r.error(), EEXIST);
    EXPECT_EQ(scratch.Read("taken"), "the only copy");
    EXPECT_FALSE(scratch.Exists("missing"));
  }
  FileHandle made;
  ASSERT_TRUE(fs.CreateNew(scratch.PathOf("new"), &made).ok());
  struct stat st {};
  ASSERT_EQ(::fstat(static_cast<int>(made.native), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(fs.Close(made).ok());
}

// A key of this test's own, so that no run of the tool meets it.
std::string TestKey(const char* what) {
  return std::string("test-") + std::to_string(::getpid()) + "." + what;
}

std::string LockPath(const std::string& key) { return "/run/lock/orvane-upgrade." + key + ".lock"; }

bool HaveLockDirectory() {
  struct stat st {};
  return ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/run/lock", W_OK) == 0;
}

TEST(Exclusion, AHostWideLockIsOneRegularFileThatEveryUserMayOpenAndItsFileGoesWithIt) {
  if (!HaveLockDirectory()) GTEST_SKIP() << "no /run/lock that this user may write to";
  FileSystem& fs = HostFileSystem();
  const std::string key = TestKey("plain");
  const mode_t mask = ::umask(077);
  FileHandle first;
  const SysResult taken = fs.LockHostWide(key, &first);
  ::umask(mask);
  ASSERT_TRUE(taken.ok()) << taken.error();
  struct stat st {};
  ASSERT_EQ(::lstat(LockPath(key).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_size, 0);
  // Another open file of this very process is another holder, as another run would be.
  FileHandle second;
  EXPECT_EQ(fs.LockHostWide(key, &second).error(), EWOULDBLOCK);
  // Keys that could lead out of the directory are refused.
  for (const char* bad : {"", "../x", "a/b", ".hidden", "a b"}) {
    FileHandle none;
    EXPECT_EQ(fs.LockHostWide(bad, &none).error(), EINVAL) << bad;
  }
  EXPECT_TRUE(fs.UnlockHostWide(key, first).ok());
  EXPECT_NE(::lstat(LockPath(key).c_str(), &st), 0);
  ASSERT_TRUE(fs.LockHostWide(key, &second).ok());
  EXPECT_TRUE(fs.UnlockHostWide(key, second).ok());
}

TEST(Exclusion, WhatAnotherUserPutUnderALocksNameIsNeverFollowedOrTakenForALock) {
  if (!HaveLockDirectory()) GTEST_SKIP() << "no /run/lock that this user may write to";
  FileSystem& fs = HostFileSystem();
  testing::ScratchDirectory scratch;
  scratch.Write("target", "someone's file");
  const struct {
    const char* what;
    int error;
  } cases[] = {{"fifo", EEXIST}, {"directory", EEXIST}, {"symlink", ELOOP}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key = TestKey(c.what);
    const std::string path = LockPath(key);
    const std::string kind = c.what;
    int made = -1;
    if (kind == "fifo") made = ::mkfifo(path.c_str(), 0666);
    if (kind == "directory") made = ::mkdir(path.c_str(), 0777);
    if (kind == "symlink") made = ::symlink(scratch.PathOf("target").c_str(), path.c_str());
    ASSERT_EQ(made, 0);
    FileHandle lock;
    const SysResult r = fs.LockHostWide(key, &lock);
    EXPECT_EQ(r.error(), c.error);
    if (r.ok()) (void)fs.UnlockHostWide(key, lock);
    // Nothing was made, emptied or locked in its place.
    EXPECT_EQ(scratch.Read("target"), "someone's file");
    const int target = ::open(scratch.PathOf("target").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(target, 0);
    EXPECT_EQ(::flock(target, LOCK_EX | LOCK_NB), 0);
    ::close(target);
    if (kind == "directory") {
      EXPECT_EQ(::rmdir(path.c_str()), 0);
    } else {
      EXPECT_EQ(::unlink(path.c_str()), 0);
    }
  }
}

}  // namespace
}  // namespace orvane::platform
