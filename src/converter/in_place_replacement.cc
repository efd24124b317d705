// The replacement protocol: new file beside the data file, backup by a second name or a durable
// copy, identity checks, one atomic rename.
#include "converter/in_place_replacement.h"

#include <cerrno>

#include "converter/listed_names.h"
#include "platform/names.h"
#include "platform/not_offered.h"

namespace orvane::converter {

using platform::FileInfo;
using platform::SysResult;

namespace {

// The file system stopped answering rather than refused the call: its FUSE daemon died
// (ENOTCONN), or the connection to its server was cut (ECONNABORTED). The call may have been
// done before that.
bool StoppedAnswering(int error) {
#if defined(ENOTCONN) && defined(ECONNABORTED)
  return error == ENOTCONN || error == ECONNABORTED;
#else
  return false;
#endif
}

}  // namespace

Step InPlaceReplacement::OpenOriginal() {
  if (Step stop = lock_.LockWorkingDirectory(fileName_)) return stop;
  // The name is examined before it is opened, so that a device is never opened and a
  // symbolic link is told apart from a missing file.
  FileInfo named;
  if (SysResult r = fs_.Status(fileName_, &named); !r.ok()) {
    return StopFor(Action::kOpenDataFile, fileName_, r);
  }
  switch (named.type) {
    case FileInfo::Type::kRegular:
      break;
    case FileInfo::Type::kDirectory:
      return Failure{Action::kOpenDataFile, fileName_, EISDIR, Reason::kIsDirectory};
    case FileInfo::Type::kSymbolicLink:
      return Failure{Action::kOpenDataFile, fileName_, ELOOP, Reason::kIsSymbolicLink};
    case FileInfo::Type::kOther:
      return Failure{Action::kOpenDataFile, fileName_, EINVAL, Reason::kNotRegularFile};
  }
  if (SysResult r = platform::OpenForReading(fs_, fileName_, &data_); !r.ok()) {
    return StopFor(Action::kOpenDataFile, fileName_, r);
  }
  // Where inode numbers do not tell files apart, the file is known by what the run holds and
  // by its size and times, asked afresh.
  freshLooks_ = fs_.InodeNumbersUnstable(DataDirectory()) || fs_.InodeNumbersUnstable(".");
  if (SysResult r = LookAtData(&original_); !r.ok()) {
    return StopFor(Action::kOpenDataFile, fileName_, r);
  }
  // Another process may have put something else under the name since it was examined. Where
  // inode numbers tell nothing, the open file is the one the run goes by from here on: it is a
  // regular file, on the device that was examined.
  if (original_.type != FileInfo::Type::kRegular ||
      !(freshLooks_ ? named.device == original_.device : platform::SameFile(named, original_))) {
    return Failure{Action::kOpenDataFile, fileName_, EINVAL, Reason::kNotRegularFile};
  }
  if (Step stop = lock_.LockDataFile(data_.get(), original_, fileName_, DataDirectory()))
    return stop;
  expectedChange_ = original_.changed;
  // Read once, for the converted file and for a copy made for the backup.
  if (SysResult r = fs_.ReadAttributes(data_.get(), &attributes_); !r.ok()) {
    return StopFor(Action::kReadDataFile, fileName_, r);
  }
  return std::nullopt;
}

Step InPlaceReplacement::Prepare(ByteBuffer& buffer) {
  FileInfo existing;
  const SysResult r = fs_.Status(kBackupFileName, &existing);
  if (r.ok()) {
    if (Step stop = AdoptExistingBackup(existing, buffer)) return stop;
  } else if (r.error() != ENOENT) {
    return StopFor(Action::kCreateBackup, kBackupFileName, r);
  }

  if (fs_.HeldInMemory(".") && !fs_.HeldInMemory(DataDirectory())) {
    warnings_.push_back(Warning{WarningKind::kBackupInMemory});
  }

  // The new file is made beside the data file, so that the final rename stays on one file
  // system and is atomic.
  if (SysResult c = converted_.CreateTemporary(platform::DirectoryPartOf(fileName_)); !c.ok()) {
    return StopFor(Action::kCreateConvertedFile,
                   platform::DirectoryPartOf(fileName_) + platform::kTemporaryPrefix + "XXXXXX" +
                       platform::kTemporarySuffix,
                   c);
  }
  return PrepareNewFile(converted_.handle(), converted_.path(), Action::kSetPermissions);
}

Step InPlaceReplacement::Complete(ByteBuffer& buffer) {
  std::uint32_t given = 0;
  if (Step stop = GiveAccess(converted_.handle(), converted_.path(), fileName_,
                             Action::kSetPermissions, &given)) {
    return stop;
  }

  // From here on, interrupting signals are held back (except while a backup copy is written,
  // which may take long), so that they cannot cut between the backup and the replacement. A
  // signal that came already, or comes meanwhile, still stops the run at the last check
  // before the rename.
  deferred_.emplace();
  if (!backupAdopted_) {
    if (Step stop = MakeBackup(buffer)) return stop;
  }
  // The backup's second name comes before the converted file's sync: where the file system
  // keeps one journal (ext4, xfs), that sync commits the new name with it, and the sync of
  // the working directory below finds nothing left to write. A power cut before the data
  // file's name changes may lose the backup's name, but nothing is lost: the data file still
  // holds the original.
  if (Step stop = SyncAndClose(
          converted_.file(), converted_.path(),
          {Action::kSetPermissions, Action::kSyncConvertedFile, Action::kCloseConvertedFile})) {
    return stop;
  }
  convertedFinished_ = true;
  // The backup's name is durable before the data file's name changes.
  if (SysResult r = SyncNames(".", kBackupFileName); !r.ok()) {
    return StopFor(Action::kSyncDirectory, ".", r);
  }
  // Where names fold, the rename and every step after it go by the names as the directories
  // list them: a reader that holds the data file open under its listed name then keeps it,
  // whatever the user typed (exfat-fuse dies renaming over a file open under another
  // spelling, and the name is gone).
  std::string target = fileName_;
  std::string source = converted_.path();
  std::string directory = DataDirectory();
  if (fs_.IdentityUnreliable(directory)) {
    const std::string listed = ListedPath(fs_, fileName_);
    if (listed != fileName_ && ShowsTheDataFile(listed)) {
      target = listed;
      directory = platform::DirectoryPartOf(listed);
      source = directory + platform::LastNamePartOf(converted_.path());
    }
  }
  if (Step stop = CheckUnchanged()) return stop;

  // The original is no longer read. Windows will not replace a file that is still open. Its
  // host-wide lock goes with it, as its own lock goes with the close: keyed by its inode
  // number, the lock must not outlive the open file that keeps that number from being given
  // to another file, which another run would then find taken (the number of a copied-over
  // original is free again with the rename).
  lock_.ReleaseTheReplacedDataFile();
  data_.reset();
  // The last moment to stop: after the next step the data file is converted.
  if (Step stop = InterruptedNow()) return stop;
  if (SysResult r = fs_.Replace(source, target); !r.ok()) {
    if (StoppedAnswering(r.error())) return FileSystemGone(r.error());
    return StopFor(Action::kReplaceDataFile, fileName_, r);
  }
  // The converted file's name has gone to the data file, and the backup stays.
  converted_.Keep();
  backup_.Keep();

  if (SysResult r = SyncNames(directory, target); !r.ok()) {
    // The data file is replaced and the original is safe under the backup name: whatever a
    // crash now does to the directory, no byte is lost, but the user should know.
    Warning notSynced{WarningKind::kDirectoryNotSynced};
    notSynced.action = Action::kSyncDirectory;
    notSynced.path = directory;
    notSynced.error = r.error();
    warnings_.push_back(notSynced);
  }
  deferred_.reset();
  return std::nullopt;
}

SysResult InPlaceReplacement::SyncNames(const std::string& directory, const std::string& entry) {
  const SysResult r = fs_.SyncDirectory(directory);
  if (r.ok() || r.error() != EACCES) return r;
  // A directory that may be entered but not read cannot be opened to be synced. Syncing its
  // whole file system, through a file in it, makes the directory's names durable as well. If
  // that fails too, its error is the one to report, unless the host has no such sync at all:
  // then the directory's own error is reported.
  const SysResult whole = fs_.SyncFileSystemOf(entry);
  if (whole.ok()) return whole;
  return platform::Unsupported(whole.error()) ? r : whole;
}

bool InPlaceReplacement::ShowsTheDataFile(const std::string& path) {
  // Inode numbers tell nothing here (each spelling may have its own), but the one file shows
  // its size and modification time under every name. A name that shows other ones is not
  // taken, and the rename goes by the name as typed.
  FileInfo named;
  return fs_.Status(path, &named).ok() && named.type == FileInfo::Type::kRegular &&
         named.size == original_.size && named.modified == original_.modified;
}

Step InPlaceReplacement::CheckUnchanged() {
  // The name must still lead to the file that was read, and that file must hold what was
  // read: another program may have saved a new version meanwhile, by writing into the file
  // or by putting a new file under its name. Its work must not be lost without a word.
  FileInfo named;
  if (SysResult r = LookAtName(fileName_, &named); !r.ok()) {
    if (r.error() == ENOENT) return Changed();
    return StopFor(Action::kOpenDataFile, fileName_, r);
  }
  if (freshLooks_) {
    // No inode number to go by: the file under the name must show what the run's own file
    // shows, the change time included, which the backup's second name moved on.
    if (!SameSizeAndTimes(named, original_) || named.changed != expectedChange_) return Changed();
  } else if (!platform::SameFile(named, original_)) {
    return Changed();
  }
  // Through FUSE, a spelling of the name keeps its inode number while another program saves
  // a new file under another spelling (libfuse keeps its nodes by name): the name must also
  // still show the size and the modification time of the file that was read.
  if (named.size != original_.size || named.modified != original_.modified) return Changed();
  return CheckContentUnchanged();
}

Failure InPlaceReplacement::FileSystemGone(int error) {
  // The rename may have been done or not: the data file's name may hold the original or the
  // converted file. Neither the backup nor the converted file may go, whatever the cleanup
  // could still reach, and the user must learn where both are.
  kept_.push_back(Leftover{Leftover::Kind::kBackup, kBackupFileName, 0});
  kept_.push_back(Leftover{Leftover::Kind::kFinishedConvertedFile, converted_.path(), 0});
  backup_.Keep();
  converted_.Keep();
  return Failure{Action::kReplaceDataFile, fileName_, error, Reason::kFileSystemStoppedAnswering};
}

std::vector<Leftover> InPlaceReplacement::Release() {
  if (released_) return {};
  released_ = true;
  std::vector<Leftover> leftovers = std::move(lateLeftovers_);
  // The files the run wrote are closed before their names go: some FUSE file systems hide a
  // name removed while its file is open under another name, which a power cut then keeps.
  converted_.file().reset();
  copy_.file().reset();
  // After the replacement, every name the run made is kept, and nothing below removes one.
  bool removed = false;
  const auto discard = [&](platform::TemporaryOutput& output, Leftover::Kind kind) {
    if (!output.holdsName()) return;
    const std::string path = output.path();
    if (SysResult r = output.Discard(); !r.ok()) {
      leftovers.push_back(Leftover{kind, path, r.error()});
    } else {
      removed = true;
    }
  };
  discard(converted_, convertedFinished_ ? Leftover::Kind::kFinishedConvertedFile
                                         : Leftover::Kind::kConvertedFile);
  discard(backup_, backupIsClaim_ ? Leftover::Kind::kBackupClaim : Leftover::Kind::kBackup);
  discard(copy_, Leftover::Kind::kBackupCopy);
  if (removed) {
    // The removals are synced so that a power cut after a failed run cannot bring the removed
    // names back. If this sync fails, nothing is lost: a name that came back would still hold
    // what it promises.
    std::string directory = platform::DirectoryPartOf(fileName_);
    if (!directory.empty()) (void)fs_.SyncDirectory(directory);
    (void)fs_.SyncDirectory(".");
  }
  // The data file stays open until the names are gone: its handle holds the run's lock, so no
  // other run may take a backup that is still a second name of it.
  data_.reset();
  lock_.Release();
  // Signals held back during the last steps arrive now, once everything is in order.
  deferred_.reset();
  return leftovers;
}

}  // namespace orvane::converter
