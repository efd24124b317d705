// What each kind of file system, as statfs names it, gets from this tool.
#ifndef ORVANE_PLATFORM_FILE_SYSTEM_KINDS_H_
#define ORVANE_PLATFORM_FILE_SYSTEM_KINDS_H_

namespace orvane::platform {

// What the tool may rely on, or must make up for, on one kind of file system. Every answer
// that is not known is the cautious one: no direct writes, names that may lie, the host's
// sync after each sync.
struct FileSystemKind {
  // Writes O_DIRECT data as given and reports their failures, so that the cache may be left
  // out. A FUSE daemon may accept a direct write and store something else, and other kinds
  // are untested here: all of those are written through the cache.
  bool directWrites = false;
  // Two spellings of one name may get two inode numbers (FUSE does so for exFAT and FAT), or
  // the names' case is folded, or a server may lie: a lock on one spelling then does not
  // exclude another, and two handles that compare unequal may still be one file.
  bool namesMayLie = false;
  // Held in memory only (tmpfs, ramfs): its files are gone after a restart.
  bool heldInMemory = false;
  // May answer a sync without passing it on to the disk that holds its data (fusefat does):
  // the host's own sync of every file system is then the only one that counts.
  bool needsHostSync = false;
  // Serves a mapping of a file from the same cache as its reads, and raises SIGBUS for a page
  // past the end of a file cut short beneath the mapping: a local file system of the kernel's
  // own. A FUSE daemon answers a mapping's faults through a cache that may hold other bytes
  // than its reads give; NFS and CIFS keep a client cache that another machine's change need
  // not reach; an overlay maps the lower layer's file, which a copy-up leaves behind. None of
  // those is mapped, nor is any kind this table does not name.
  bool mapsSoundly = false;
};

// The kind of file system whose statfs type is `type`. A type the table does not name gets
// no direct writes and nothing to make up for.
FileSystemKind KindOfFileSystem(unsigned long type);

// The kind to assume where the file system's type cannot be found out: it may be FUSE.
FileSystemKind UnknownFileSystemKind();

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_FILE_SYSTEM_KINDS_H_
