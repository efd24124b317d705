// What a conversion run tells its caller: how it ended, what failed and why, and what it left.
#ifndef ORVANE_CONVERTER_OUTCOME_H_
#define ORVANE_CONVERTER_OUTCOME_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane::converter {

// The original is kept under this name, in the current working directory.
inline constexpr char kBackupFileName[] = "$$backup.ov";

// Told of the run's progress as it goes; the run itself prints nothing.
class ConversionObserver {
 public:
  virtual ~ConversionObserver() = default;
  virtual void GroupWritten() = 0;
  virtual void ItemWritten() = 0;
  // `count` items of the current group written one after the other, told at once: a call per
  // item would cost more than the item. The run tells them at the end of their group, every
  // kItemsToldAtOnce items within a long one, and before it stops for any reason, so that the
  // items told are always every item written. By default, ItemWritten for each.
  virtual void ItemsWritten(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) ItemWritten();
  }
  virtual void AllGroupsWritten() = 0;
};

// Within a long group, the items written are told at least this often, so that its progress
// still shows while it is converted (about a megabyte of input).
inline constexpr std::size_t kItemsToldAtOnce = 4096;

enum class ConversionStatus {
  kConverted,    // The data file holds the 1.00 file; the backup holds the original.
  kRefused,      // The data file is not in the 0.99 format; nothing was changed.
  kFailed,       // Something failed; the data file is as it was.
  kInterrupted,  // A signal arrived before the data file was replaced; it is as it was.
  // The file system stopped answering in the final rename: what the data file's name holds
  // now is not known. The original is in the backup, the converted file under its temporary
  // name unless the rename went through; both are kept, and `kept` says where.
  kFileSystemLost,
};

// What the run was doing when it failed.
enum class Action {
  kNone,
  kOpenDataFile,  // Examining the data file's name, or the directory it lies in, and opening it.
  kLock,          // Taking the run's locks on the working directory, the data file, a file system.
  kAllocateBuffers,
  kReadDataFile,
  kCreateBackup,  // Giving the backup's name the original: checking it, linking, naming a copy.
  kReadBackup,    // Comparing a file found under the backup's name with the data file.
  kWriteBackup,   // Writing the copy of the data file that becomes the backup.
  kCreateConvertedFile,
  kSetPermissions,
  kWriteConvertedFile,
  kSyncConvertedFile,
  kCloseConvertedFile,
  kSyncDirectory,
  kReplaceDataFile,  // Putting the converted file in the data file's place, and checking first
                     // that the data file is still what was read.
};

// Why the action failed, where the host's error number does not say it.
enum class Reason {
  kNone,                // The host's error number says why.
  kDirectoryInUse,      // Another run holds the working directory, where the backup lies.
  kDataFileInUse,       // Another run holds the data file.
  kFileSystemInUse,     // Another run holds a file system whose names do not tell files apart.
  kIsDirectory,         // The data file's name leads to a directory.
  kIsSymbolicLink,      // The data file's name is a symbolic link, which the run does not follow.
  kNotRegularFile,      // The data file is a device, a pipe, a socket, or was swapped for one.
  kBackupIsDataFile,    // The backup's name is the data file's own name.
  kBackupIsSecondName,  // A second name of the data file, refused where spellings look alike.
  kDataFileChanged,     // Another program changed the data file while the run converted it.
  // The backup copy's file system would let users in whom the data file keeps out, whatever
  // mode and list it was given (exFAT mounted for everyone shows every file 0777).
  kBackupExposed,
  // The same of the converted file, on a file system that showed the data file narrower.
  kConvertedFileExposed,
  // The file system stopped answering (its FUSE daemon died, its server went away) in the
  // final rename, so that nothing tells whether the rename was done.
  kFileSystemStoppedAnswering,
};

// A file that the run made and meant to remove, but could not.
struct Leftover {
  enum class Kind {
    kConvertedFile,          // The unfinished converted file.
    kFinishedConvertedFile,  // The converted file, whole and synced, that replaced nothing.
    kBackupCopy,             // A copy of the data file made for the backup, under a temporary name.
    kBackup,                 // The backup, the data file as it was.
    kBackupClaim,            // The empty file that claimed the backup's name for the copy.
  };
  Kind kind = Kind::kConvertedFile;
  std::string path;
  int error = 0;  // Why it could not be removed.
};

// An extended attribute of the original, or its group, that a file made from it could not
// keep.
struct LostAttribute {
  std::string file;  // The converted data file's name, or the backup's.
  std::string name;  // Empty for the group.
  int error = 0;
  bool accessList = false;  // The access control list: the group's bits were narrowed for it.
  // The group: the file has another one, which gets only what other users had, so the
  // group's bits were narrowed to the original's bits for others.
  bool group = false;
  // The file's file system shows no access list, but its server may keep one that it gave
  // the file and that could not be checked (sshfs, NFS without lists).
  bool listHidden = false;
};

// What the run tells the user of beside a conversion that stands, each kind worded in
// messages.cc. The kinds are listed in the order their warnings are printed; warnings of one kind
// keep the order in which the run came upon them. Any warning makes the exit status 3.
enum class WarningKind {
  kLeftover,      // `leftover`: a file the run made and could not remove.
  kDroppedBytes,  // `bytes` at the end of the input formed no whole record.
  // The directory holding the converted file could not be synced: `action`, `reason`, `path`
  // and `error` say it as a failure would.
  kDirectoryNotSynced,
  kAttributeNotKept,  // `attribute`: an attribute, the access list or the group not kept.
  // The backup lies on a file system held in memory and the data file does not, so the backup
  // will not survive a restart.
  kBackupInMemory,
};

// One warning: its kind, and the details that kind is told with.
struct Warning {
  explicit Warning(WarningKind warningKind = WarningKind::kLeftover) : kind(warningKind) {}
  WarningKind kind;
  Leftover leftover;
  std::uint64_t bytes = 0;
  Action action = Action::kNone;
  Reason reason = Reason::kNone;
  std::string path;
  int error = 0;
  LostAttribute attribute;
};

struct ConversionOutcome {
  ConversionStatus status = ConversionStatus::kFailed;
  // With kFailed: what the run was doing, why where the host's error number does not say it,
  // the file it concerned and the host's error number (0 where the reason alone says why).
  Action action = Action::kNone;
  Reason reason = Reason::kNone;
  std::string path;
  int error = 0;
  // With kInterrupted: the signal that arrived.
  int signal = 0;
  // Unless the conversion stands: files the run made that are still there although they
  // should not. Where it stands, they are warnings.
  std::vector<Leftover> leftovers;
  // With kFileSystemLost: the backup and the converted file, kept where they are.
  std::vector<Leftover> kept;
  // With kConverted: everything the user is warned of, in the order it is printed.
  std::vector<Warning> warnings;
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_OUTCOME_H_
