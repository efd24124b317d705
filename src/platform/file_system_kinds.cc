// The table of file-system kinds, keyed by the type that statfs reports.
#include "platform/file_system_kinds.h"

namespace orvane::platform {

namespace {

// What a row grants, as flags, so that each row reads on one line.
enum KindFlag : unsigned {
  kDirectWrites = 1U << 0,
  kNamesMayLie = 1U << 1,
  kHeldInMemory = 1U << 2,
  kNeedsHostSync = 1U << 3,
  kMapsSoundly = 1U << 4,
};

struct KindRow {
  unsigned long type;  // f_type, as in linux/magic.h
  unsigned flags;
};

// One row per kind of file system that gets something, or must be made up for. A new kind is
// one row here and one case in tests/platform/file_system_kinds_test.cc.
constexpr KindRow kKinds[] = {
    {0xEF53UL, kDirectWrites | kMapsSoundly},       // ext2, ext3, ext4
    {0x58465342UL, kDirectWrites | kMapsSoundly},   // xfs
    {0x9123683EUL, kDirectWrites | kMapsSoundly},   // btrfs
    {0xF2F52010UL, kDirectWrites | kMapsSoundly},   // f2fs
    {0x01021994UL, kHeldInMemory | kMapsSoundly},   // tmpfs
    {0x858458f6UL, kHeldInMemory | kMapsSoundly},   // ramfs
    {0x65735546UL, kNamesMayLie | kNeedsHostSync},  // fuse, fuseblk
    {0x4d44UL, kNamesMayLie},                       // msdos, vfat
    {0x2011BAB0UL, kNamesMayLie},                   // exfat
    {0x5346544eUL, kNamesMayLie},                   // ntfs
    {0x7366746eUL, kNamesMayLie},                   // ntfs3
    {0xFF534D42UL, kNamesMayLie},                   // cifs
    {0xFE534D42UL, kNamesMayLie},                   // smb2
};

FileSystemKind FromFlags(unsigned flags) {
  FileSystemKind kind;
  kind.directWrites = (flags & kDirectWrites) != 0;
  kind.namesMayLie = (flags & kNamesMayLie) != 0;
  kind.heldInMemory = (flags & kHeldInMemory) != 0;
  kind.needsHostSync = (flags & kNeedsHostSync) != 0;
  kind.mapsSoundly = (flags & kMapsSoundly) != 0;
  return kind;
}

}  // namespace

FileSystemKind KindOfFileSystem(unsigned long type) {
  for (const KindRow& row : kKinds) {
    if (row.type == type) return FromFlags(row.flags);
  }
  return FileSystemKind{};
}

FileSystemKind UnknownFileSystemKind() { return FromFlags(kNamesMayLie | kNeedsHostSync); }

}  // namespace orvane::platform
