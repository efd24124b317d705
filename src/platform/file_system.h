// The file-system operations the converter needs, behind one interface so that tests can fail any
// of them.
#ifndef ORVANE_PLATFORM_FILE_SYSTEM_H_
#define ORVANE_PLATFORM_FILE_SYSTEM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/access_list.h"
#include "platform/file_info.h"
#include "platform/sys_result.h"

namespace orvane::platform {

// An open file of the host. It is only a number: whoever opened it must close it (OwnedFile, in
// owned_file.h, does that by itself).
struct FileHandle {
  std::intptr_t native = -1;
  bool valid() const { return native >= 0; }
};

// How a file is to be read through mappings (FileSystem::MappingOffered): windows of at most
// `window` bytes, each starting at a multiple of `alignment`, which divides `window`.
struct MappingPlan {
  std::size_t window = 0;
  std::size_t alignment = 0;
};

// What the loads from a mapped window found (FileSystem::CheckMappedLoads).
enum class MappedLoads {
  kSound,        // Every load read the file's own bytes.
  kFileChanged,  // The file was cut short beneath the window: a load read zeros instead.
  kUnreadable,   // The host could not read a page the file still holds: a load read zeros.
};

// Every call that touches the file system goes through here. Each returns the host's own
// error number on failure; none prints anything. The calls that correctness needs come first;
// the speed hints, which a file system may lack without harm, are grouped at the end.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Describes `path` itself: a symbolic link is reported as one, not followed.
  virtual SysResult Status(const std::string& path, FileInfo* info) = 0;
  // Describes an open file.
  virtual SysResult Status(FileHandle file, FileInfo* info) = 0;

  // Opens an existing file for reading without following a symbolic link at its last step.
  virtual SysResult OpenForReading(const std::string& path, FileHandle* file) = 0;
  // Creates the new file `path` for writing, only readable and writable by its owner. It never
  // opens or empties a file that is there already (EEXIST), whatever it is: the one way to
  // claim a name that every file system keeps, also where it has no hard links and no move
  // that refuses to replace.
  virtual SysResult CreateNew(const std::string& path, FileHandle* file) = 0;
  // Creates a new file for writing, only readable and writable by its owner, under a name that
  // no other file has: `directoryPart` (empty, or ending in a separator), then the temporary
  // pattern. It never opens or empties a file that is there already, whatever it is.
  virtual SysResult CreateTemporary(const std::string& directoryPart, std::string* path,
                                    FileHandle* file) = 0;

  // Reads at most `size` bytes; `*got` is 0 only at the end of the file.
  virtual SysResult Read(FileHandle file, void* buffer, std::size_t size, std::size_t* got) = 0;
  // Reads at most `size` bytes from `offset` on, without moving the file's position.
  virtual SysResult ReadAt(FileHandle file, std::uint64_t offset, void* buffer, std::size_t size,
                           std::size_t* got) = 0;
  // Writes all `size` bytes, or fails.
  virtual SysResult Write(FileHandle file, const void* data, std::size_t size) = 0;
  // Makes the file's content and size durable.
  virtual SysResult Sync(FileHandle file) = 0;
  // Closes the file; the handle is spent even when this fails.
  virtual SysResult Close(FileHandle file) = 0;

  // Takes an exclusive lock on the open file without waiting; it lasts until the file is
  // closed. EWOULDBLOCK: another process holds it. A host or file system that has no locks
  // says so (ENOLCK, ENOTSUP); where there is nothing to lock at all, this succeeds.
  virtual SysResult LockExclusive(FileHandle file);
  // Opens the directory `path` and takes an exclusive lock on it as LockExclusive does;
  // closing `*directory` lets it go. A host that cannot lock a directory says ENOTSUP.
  virtual SysResult LockDirectory(const std::string& path, FileHandle* directory);

  // Takes a lock that every process on this host shares for `key` (letters, digits, '-' and
  // '.'), whatever view of a file system it came through. Fails where none can be had.
  // EWOULDBLOCK: another process holds it. ENOTSUP, ENOLCK: the host keeps no such locks.
  // EACCES, EPERM: this user may not have one here. Closing `*lock` lets it go; UnlockHostWide
  // also removes what the lock left behind.
  virtual SysResult LockHostWide(const std::string& key, FileHandle* lock);
  // Lets go of a lock that LockHostWide took for `key`, and removes its trace where no other
  // process may be waiting for it. The handle is spent whatever this returns.
  virtual SysResult UnlockHostWide(const std::string& key, FileHandle lock);

  // True where the file system that `path` lies on may answer two spellings of one name with
  // two inode numbers (FUSE does so for exFAT and FAT) or folds the case of names: there two
  // handles that compare unequal may still be one file, and a lock on one spelling does not
  // exclude another. True also where the file system cannot be told; false on a host that
  // tells nothing of its file systems.
  virtual bool IdentityUnreliable(const std::string& path);
  // True where an inode number does not identify a file: FUSE without stable numbers of its
  // own (sshfs) gives each name of one file its own number, and a FUSE daemon may answer a
  // call with attributes that the host then keeps for the file although they are not its own
  // (gocryptfs answers a new name with the encrypted file's size). There a file is known by
  // the descriptor the run holds and by its size and times asked afresh (FreshStatus). True
  // also where the file system cannot be told; false on a host that tells nothing of its
  // file systems.
  virtual bool InodeNumbersUnstable(const std::string& path);
  // Describes an open file as its file system tells it now, past the attributes the host
  // keeps from earlier answers. The default: Status.
  virtual SysResult FreshStatus(FileHandle file, FileInfo* info);
  // Describes what `path` names now, as above: a regular file is opened anew (not through a
  // symbolic link, never blocking), which makes a FUSE daemon that keeps its own cache of
  // attributes (sshfs) ask its server again; anything else is described as Status does.
  // The default: Status.
  virtual SysResult FreshStatus(const std::string& path, FileInfo* info);
  // True where the file system that `path` lies on is a view of files that other processes may
  // reach another way, beneath it or on a server (FUSE not backed by a disk or an image:
  // bindfs, sshfs, gocryptfs), so that no lock taken through it keeps them out. False on a
  // host that tells nothing of its file systems.
  virtual bool ViewOfOtherFiles(const std::string& path);
  // Opens the root directory of the file system that `path` lies on, which every spelling of
  // every name on it leads up to, and locks it as LockDirectory does; `*info` describes it.
  virtual SysResult LockFileSystemRoot(const std::string& path, FileHandle* root, FileInfo* info);
  // The name the open file was opened under, as an absolute path (ENOTSUP where the host
  // cannot tell), and the absolute form of `path` with every symbolic link resolved.
  virtual SysResult OpenedPath(FileHandle file, std::string* path);
  virtual SysResult AbsolutePath(const std::string& path, std::string* absolute);
  // The names in the directory `path`, as the directory lists them ("." and ".." left out).
  // ENOTSUP where the host has no such call.
  virtual SysResult ListDirectory(const std::string& path, std::vector<std::string>* names);
  // Makes every name and content of the file system that the file `path` lies on durable. It
  // serves a directory that may be entered but not read, which cannot be opened to be synced.
  // ENOTSUP where the host has no such call.
  virtual SysResult SyncFileSystemOf(const std::string& path);

  // Every extended attribute of the open file (POSIX access control lists included). A file
  // system without them gives none.
  virtual SysResult ReadAttributes(FileHandle file, std::vector<ExtendedAttribute>* attributes);
  // Gives the open file this extended attribute; ENOTSUP where the file system keeps none of
  // its kind, EPERM or EACCES where this process may not set it.
  virtual SysResult WriteAttribute(FileHandle file, const ExtendedAttribute& attribute);
  // Removes the extended attribute `name` from the open file; ENODATA where it has none.
  virtual SysResult RemoveAttribute(FileHandle file, const std::string& name);
  // The open file's POSIX access control list as stored in kAccessListAttribute; empty where
  // it has none, or its file system or host shows none.
  virtual SysResult ReadAccessList(FileHandle file, std::string* list);

  // True when `path` lies on a file system held in memory (tmpfs, ramfs, an overlay whose
  // upper layer, where new files go, is one of those), whose files are gone after a restart.
  // False when the host cannot tell (a FUSE file system tells nothing of where it keeps them).
  virtual bool HeldInMemory(const std::string& path);
  // True when the open file lies on a file system that shows no access control lists (its
  // extended-attribute calls answer "not supported") but whose server may keep them: sshfs,
  // NFS mounted without them. There a list the server gives a new file can be neither seen
  // nor removed. False where the host cannot tell, and on file systems that keep no lists.
  virtual bool AccessListsHidden(FileHandle file);

  // Gives `file` the owner and group of `original` as far as this process may set them. What
  // is already so is left alone, and a file system that keeps no owners is no failure.
  virtual SysResult CopyOwner(const FileInfo& original, FileHandle file) = 0;
  // Gives `file` these permission bits (setuid, setgid and sticky included). What is already
  // so is left alone, and a file system that keeps no modes is no failure.
  virtual SysResult SetPermissions(FileHandle file, std::uint32_t permissions) = 0;

  // Gives the file `existing` the second name `newName`; never replaces anything.
  virtual SysResult LinkNoReplace(const std::string& existing, const std::string& newName) = 0;
  // Gives the open file `file`, which was opened as `existing`, the second name `newName`;
  // never replaces anything. Where the host can, the name goes to the open file itself, so
  // that nothing put under `existing` since can take its place; elsewhere it goes by name,
  // and the caller checks which file got it.
  virtual SysResult LinkOpenFile(FileHandle file, const std::string& existing,
                                 const std::string& newName) = 0;
  // Moves `from` to `to`; fails with EEXIST rather than replace, and with ENOTSUP where the
  // host cannot promise that.
  virtual SysResult MoveNoReplace(const std::string& from, const std::string& to) = 0;
  // Moves `from` to `to` in one atomic step, replacing what `to` named.
  virtual SysResult Replace(const std::string& from, const std::string& to) = 0;
  // Removes the name `path`.
  virtual SysResult Remove(const std::string& path) = 0;
  // Makes the names in directory `path` durable.
  virtual SysResult SyncDirectory(const std::string& path) = 0;

  // ---- Speed hints ----
  // The calls below only make a run faster or lighter on the host's memory; correctness never
  // depends on them. A file system that offers none of them (the defaults: nothing happens, or
  // ENOTSUP) gets the same bytes, as durably, through the calls above: WriteAt and Truncate are
  // asked for only once BeginDirectWrites or Preallocate has taken effect. Where one of them
  // does take effect, a failure it reports is the file's, as a failed write would be.

  // Starts writing `size` bytes of `file` from `offset` on to the disk, without waiting, so
  // that the disk writes while the run goes on. Where the host has no such call nothing
  // happens. Gives no durability: only Sync does.
  virtual SysResult StartWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size);
  // Waits until the writing started for that range is done, then lets the host drop those
  // pages from memory, since this process will not read them again. A failure is the file's,
  // as a failed write would be: the host may not tell it again at the sync.
  virtual SysResult FinishWriteback(FileHandle file, std::uint64_t offset, std::uint64_t size);
  // Advice only, which the host may ignore: this process will not read that range of `file`
  // again, so its pages need not stay in memory.
  virtual void DropCached(FileHandle file, std::uint64_t offset, std::uint64_t size);
  // From now on, writes to `file` go to the disk without a copy in the host's cache. Each
  // such write must start at a multiple of `*alignment`, come from memory aligned to it and
  // be a multiple of it long. A file system that cannot do that says so (ENOTSUP, EINVAL),
  // and the file is written as before; so does a host without such writes.
  virtual SysResult BeginDirectWrites(FileHandle file, std::size_t* alignment);
  // Writes to `file` go through the host's cache again.
  virtual SysResult EndDirectWrites(FileHandle file);
  // Writes at most `size` bytes at `offset`, without moving the file's position; `*wrote`
  // tells how many. Safe to call from several threads at once, on one file.
  virtual SysResult WriteAt(FileHandle file, std::uint64_t offset, const void* data,
                            std::size_t size, std::size_t* wrote);
  // Reserves the disk space for the file to be `size` bytes long, and makes it that long, so
  // that writes into it need not grow it. ENOTSUP where the host cannot.
  virtual SysResult Preallocate(FileHandle file, std::uint64_t size);
  // Makes the file exactly `size` bytes long.
  virtual SysResult Truncate(FileHandle file, std::uint64_t size);

  // True, with `*plan` set, where reading the `size` bytes of `file` through mappings costs
  // less than reading them and is sound: the file lies on a kind of file system known to serve
  // a mapping from the very cache its reads come from, and every byte is in that cache now, so
  // that a load costs neither a copy nor a wait for the disk. False where the host maps no
  // file (the default); a file is then read as before.
  virtual bool MappingOffered(FileHandle file, std::uint64_t size, MappingPlan* plan);
  // Maps `size` bytes of `file` from `offset` on, which the plan aligns, read-only; at most
  // one window is mapped at a time. A load from a page the host cannot give (the file was cut
  // short beneath the window, or its disk failed) reads zeros instead of ending the process,
  // and CheckMappedLoads tells of it until the next window is mapped.
  virtual SysResult MapWindow(FileHandle file, std::uint64_t offset, std::size_t size,
                              const unsigned char** data);
  // What the loads from the window mapped last found so far. `size` is the file's size when
  // the run found it: a file of another size now has been changed.
  virtual MappedLoads CheckMappedLoads(FileHandle file, std::uint64_t size);
  // Lets go of the window that MapWindow mapped at `data`.
  virtual void UnmapWindow(const unsigned char* data, std::size_t size);
};

// The file system of the machine the tool runs on.
FileSystem& HostFileSystem();

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_FILE_SYSTEM_H_
