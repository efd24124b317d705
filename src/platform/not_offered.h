// What an error number says when the host or the file system offers none of an operation
// here: one predicate per meaning, each with its errors named once. Windows errors reach these
// as errno values (ErrnoFromWindowsError), so the same predicates hold there.
#ifndef ORVANE_PLATFORM_NOT_OFFERED_H_
#define ORVANE_PLATFORM_NOT_OFFERED_H_

namespace orvane::platform {

// The host or the file system has no such operation at all: ENOSYS, ENOTSUP, EOPNOTSUPP (one
// number on some hosts, Linux among them, and two on others). A file system that keeps no
// owners, modes or extended attributes (FAT through FUSE, for one) says so this way: the file
// then has what it can have, which is no reason to give up a conversion.
bool Unsupported(int error);

// A second name for a file cannot be had here at all, so that a copy must take its place: EXDEV
// (the two names lie on different file systems), EPERM (the file system has no hard links, as
// FAT and exFAT, or the host's policy refuses them, as Linux's protected_hardlinks does for a
// file of another owner), EMLINK (the file has all the names it may have), or Unsupported.
// False for a failure that a copy would meet too.
bool LinkImpossible(int error);

// An extended attribute could not be given to a file because it cannot be kept here, not
// because the write failed: EPERM or EACCES (this process may not set one of its kind), or
// Unsupported (the file system keeps none of its kind).
bool AttributeNotKeptHere(int error);

// A lock could not be had because the host or the file system offers none here, not because
// somebody else holds it: ENOLCK (the file system keeps no locks, as some network and FUSE file
// systems), EINVAL (it takes none of this kind), or Unsupported.
bool NoLockHere(int error);

// A file system that took the request for direct writes refused a write itself, because it
// cannot write past the cache after all: EINVAL (the alignment or the kind of write is not
// its own) or Unsupported. The same bytes then go through the cache, which every file system
// offers.
bool DirectWriteRefused(int error);

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_NOT_OFFERED_H_
