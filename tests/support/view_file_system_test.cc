// The model of views held to what the tests of the real executable saw on real exFAT and FAT
// through FUSE, on bind mounts, enter-only directories and unreadable roots.
#include "support/view_file_system.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace orvane::testing {
namespace {

using platform::FileHandle;
using platform::FileInfo;

ViewWorld::Kind Exfat() {
  ViewWorld::Kind kind;
  kind.fuseFolding = true;
  return kind;
}

// A world with an exFAT stick at /m (directory W, file a.ov in it), a bind mount of W at /b,
// and a disk directory /e that may be entered but not read.
void Build(ViewWorld& w) {
  w.MakeDirectory("/m");
  w.MakeDirectory("/b");
  w.Mount("/m", Exfat());
  w.MakeDirectory("/m/W");
  w.Put("/m/W/a.ov", "abc");
  w.BindMount("/m/W", "/b");
  w.MakeDirectory("/e", false);
  w.Put("/e/d.ov", "xyz");
}

TEST(ViewFileSystem, TwoSpellingsOnExfatAreOneFileWithTwoInodeNumbers) {
  ViewWorld w;
  Build(w);
  auto fs = w.Process(0, "/m/W");
  FileInfo lower;
  FileInfo upper;
  ASSERT_TRUE(fs->Status("a.ov", &lower).ok());
  ASSERT_TRUE(fs->Status("A.OV", &upper).ok());
  EXPECT_EQ(lower.device, upper.device);
  EXPECT_NE(lower.inode, upper.inode);
  EXPECT_EQ(lower.permissions, 0777u);
  EXPECT_TRUE(fs->IdentityUnreliable("."));
  // One name for every view: O_EXCL under another spelling finds it taken.
  FileHandle file;
  EXPECT_EQ(fs->CreateNew("A.Ov", &file).error(), EEXIST);
  // No hard links, no rename that refuses to replace.
  EXPECT_EQ(fs->LinkNoReplace("a.ov", "x").error(), EPERM);
  EXPECT_EQ(fs->MoveNoReplace("a.ov", "x").error(), ENOTSUP);
}

TEST(ViewFileSystem, FlockOnExfatExcludesOnlyThroughOneSpelling) {
  ViewWorld w;
  Build(w);
  auto first = w.Process(0, "/m/W");
  auto second = w.Process(1, "/m/W");
  FileHandle a;
  FileHandle b;
  FileHandle c;
  ASSERT_TRUE(first->OpenForReading("a.ov", &a).ok());
  ASSERT_TRUE(second->OpenForReading("A.OV", &b).ok());
  ASSERT_TRUE(second->OpenForReading("a.ov", &c).ok());
  EXPECT_TRUE(first->LockExclusive(a).ok());
  EXPECT_TRUE(second->LockExclusive(b).ok()) << "another spelling is another lock on FUSE";
  EXPECT_EQ(second->LockExclusive(c).error(), EWOULDBLOCK);
  EXPECT_TRUE(first->Close(a).ok());
  EXPECT_TRUE(second->LockExclusive(c).ok()) << "a close lets the lock go";
}

TEST(ViewFileSystem, TheWalkUpFromABindMountEndsAtTheMount) {
  ViewWorld w;
  Build(w);
  auto atStick = w.Process(0, "/m/W");
  auto atBind = w.Process(1, "/b");
  FileHandle rootOfStick;
  FileHandle rootOfBind;
  FileInfo stickInfo;
  FileInfo bindInfo;
  ASSERT_TRUE(atStick->LockFileSystemRoot(".", &rootOfStick, &stickInfo).ok());
  ASSERT_TRUE(atBind->LockFileSystemRoot(".", &rootOfBind, &bindInfo).ok())
      << "the bind mount's top is another directory than the stick's root";
  EXPECT_EQ(bindInfo.device, stickInfo.device);
  EXPECT_NE(bindInfo.inode, stickInfo.inode);
  EXPECT_TRUE(w.SameNode("/b/a.ov", "/m/W/a.ov"));
  // The host-wide lock is one table whatever the view.
  FileHandle one;
  FileHandle two;
  ASSERT_TRUE(atStick->LockHostWide("dev-2a01", &one).ok());
  EXPECT_EQ(atBind->LockHostWide("dev-2a01", &two).error(), EWOULDBLOCK);
}

TEST(ViewFileSystem, AnEnterOnlyDirectoryIsStatedButNotOpened) {
  ViewWorld w;
  Build(w);
  auto fs = w.Process(0, "/e");
  FileInfo info;
  EXPECT_TRUE(fs->Status(".", &info).ok());
  EXPECT_TRUE(fs->Status("d.ov", &info).ok());
  FileHandle directory;
  EXPECT_EQ(fs->LockDirectory(".", &directory).error(), EACCES);
  EXPECT_EQ(fs->SyncDirectory(".").error(), EACCES);
  EXPECT_FALSE(fs->IdentityUnreliable("."));
}

TEST(ViewFileSystem, HostWideLockFailsAsTheHostSays) {
  const struct {
    ViewWorld::HostWide answer;
    int error;
  } rows[] = {{ViewWorld::HostWide::kWorks, 0},
              {ViewWorld::HostWide::kUnsupported, ENOTSUP},
              {ViewWorld::HostWide::kNoLocks, ENOLCK}};
  for (const auto& row : rows) {
    ViewWorld w;
    w.SetHostWide(row.answer);
    auto fs = w.Process(0, "/");
    FileHandle lock;
    EXPECT_EQ(fs->LockHostWide("k", &lock).error(), row.error);
  }
  ViewWorld w;
  ViewWorld::Kind noLocks;
  noLocks.locksWork = false;
  w.MakeDirectory("/n");
  w.Mount("/n", noLocks);
  w.Put("/n/a", "1");
  auto fs = w.Process(0, "/n");
  FileHandle file;
  ASSERT_TRUE(fs->OpenForReading("a", &file).ok());
  EXPECT_EQ(fs->LockExclusive(file).error(), ENOLCK);
}

TEST(ViewFileSystem, ANewFileSavedOverANameGetsANewNumberThere) {
  ViewWorld w;
  Build(w);
  auto fs = w.Process(0, "/m/W");
  FileInfo before;
  FileInfo after;
  ASSERT_TRUE(fs->Status("a.ov", &before).ok());
  ASSERT_TRUE(w.SaveOver("/m/W/a.ov", "new"));
  ASSERT_TRUE(fs->Status("a.ov", &after).ok());
  EXPECT_NE(before.inode, after.inode);
  EXPECT_EQ(w.OpenFiles(), 0u);
}

}  // namespace
}  // namespace orvane::testing
