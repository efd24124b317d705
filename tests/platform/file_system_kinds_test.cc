// Tests of the table that says what each kind of file system gets.
#include "platform/file_system_kinds.h"

#if defined(__linux__)
#include <linux/magic.h>
#endif

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

#if defined(__linux__)
// The numbers below are written out, so that the test holds on a host without this header
// too; here they are checked against the kernel's own.
static_assert(EXT4_SUPER_MAGIC == 0xEF53 && XFS_SUPER_MAGIC == 0x58465342 &&
                  BTRFS_SUPER_MAGIC == 0x9123683E && F2FS_SUPER_MAGIC == 0xF2F52010,
              "the disk file systems' numbers");
static_assert(TMPFS_MAGIC == 0x01021994 && RAMFS_MAGIC == 0x858458f6,
              "the in-memory file systems' numbers");
static_assert(FUSE_SUPER_MAGIC == 0x65735546 && MSDOS_SUPER_MAGIC == 0x4d44 &&
                  EXFAT_SUPER_MAGIC == 0x2011BAB0 && CIFS_SUPER_MAGIC == 0xFF534D42 &&
                  SMB2_SUPER_MAGIC == 0xFE534D42,
              "the numbers of the file systems whose names may lie");
static_assert(OVERLAYFS_SUPER_MAGIC == 0x794c7630 && NFS_SUPER_MAGIC == 0x6969 &&
                  SQUASHFS_MAGIC == 0x73717368,
              "the numbers of kinds that get nothing");
#endif

TEST(FileSystemKinds, EachKindGetsExactlyWhatItsRowSays) {
  const struct {
    unsigned long type;
    const char* name;
    bool directWrites;
    bool namesMayLie;
    bool heldInMemory;
    bool needsHostSync;
    bool mapsSoundly;
  } cases[] = {
      {0xEF53UL, "ext4", true, false, false, false, true},
      {0x58465342UL, "xfs", true, false, false, false, true},
      {0x9123683EUL, "btrfs", true, false, false, false, true},
      {0xF2F52010UL, "f2fs", true, false, false, false, true},
      {0x01021994UL, "tmpfs", false, false, true, false, true},
      {0x858458f6UL, "ramfs", false, false, true, false, true},
      {0x65735546UL, "fuse", false, true, false, true, false},
      {0x4d44UL, "vfat", false, true, false, false, false},
      {0x2011BAB0UL, "exfat", false, true, false, false, false},
      {0x5346544eUL, "ntfs", false, true, false, false, false},
      {0x7366746eUL, "ntfs3", false, true, false, false, false},
      {0xFF534D42UL, "cifs", false, true, false, false, false},
      {0xFE534D42UL, "smb2", false, true, false, false, false},
      // Kinds the table does not name get no direct writes, no mapping and nothing to make up
      // for.
      {0x794c7630UL, "overlay", false, false, false, false, false},
      {0x6969UL, "nfs", false, false, false, false, false},
      {0x73717368UL, "squashfs", false, false, false, false, false},
      {0UL, "0", false, false, false, false, false},
      // Near misses: a number one off, or only the low half of one.
      {0xEF54UL, "ext4 + 1", false, false, false, false, false},
      {0x5546UL, "fuse's low half", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const FileSystemKind kind = KindOfFileSystem(c.type);
    EXPECT_EQ(kind.directWrites, c.directWrites) << c.name;
    EXPECT_EQ(kind.namesMayLie, c.namesMayLie) << c.name;
    EXPECT_EQ(kind.heldInMemory, c.heldInMemory) << c.name;
    EXPECT_EQ(kind.needsHostSync, c.needsHostSync) << c.name;
    EXPECT_EQ(kind.mapsSoundly, c.mapsSoundly) << c.name;
  }
}

TEST(FileSystemKinds, AnUnknownKindGetsTheCautiousAnswers) {
  const FileSystemKind kind = UnknownFileSystemKind();
  EXPECT_FALSE(kind.directWrites);
  EXPECT_TRUE(kind.namesMayLie);
  EXPECT_FALSE(kind.heldInMemory);
  EXPECT_TRUE(kind.needsHostSync);
  EXPECT_FALSE(kind.mapsSoundly);
}

}  // namespace
}  // namespace orvane::platform
