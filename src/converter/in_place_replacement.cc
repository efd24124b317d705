// The replacement protocol: new file beside the data file, backup by a second name or a durable
// copy, identity checks, one atomic rename.
#include "converter/in_place_replacement.h"

#include <cerrno>
#include <cstring>

#include "converter/access_rights.h"
#include "converter/backup_adoption.h"
#include "converter/listed_names.h"
#include "platform/names.h"
#include "platform/not_offered.h"

namespace orvane::converter {

using platform::FileHandle;
using platform::FileInfo;
using platform::SysResult;

namespace {

// The permission bits a copy of `original` may carry now that `copy` has the owner and
// group it could get: a program that runs as its file's owner or group must not come to run
// as somebody else, so setuid and setgid go where the owner or the group could not be kept.
std::uint32_t PermissionsFor(const FileInfo& original, const FileInfo& copy) {
  std::uint32_t permissions = original.permissions;
  if (copy.owner != original.owner) permissions &= ~std::uint32_t{04000};
  if (copy.group != original.group) permissions &= ~std::uint32_t{02000};
  return permissions;
}

// What a file shows where inode numbers identify nothing: a regular file on the same device, of
// the same size and modification time. Another file of the same size, made within the time's
// resolution (a second on sshfs), passes: a limit that the README states.
bool SameSizeAndTimes(const FileInfo& a, const FileInfo& b) {
  return a.type == FileInfo::Type::kRegular && b.type == FileInfo::Type::kRegular &&
         a.device == b.device && a.size == b.size && a.modified == b.modified;
}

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

std::string InPlaceReplacement::DataDirectory() const {
  const std::string directory = platform::DirectoryPartOf(fileName_);
  return directory.empty() ? "." : directory;
}

Step InPlaceReplacement::InterruptedNow() const {
  if (const int signal = platform::InterruptWaiting(); signal != 0) return Interruption{signal};
  return std::nullopt;
}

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

Step InPlaceReplacement::PrepareNewFile(FileHandle file, const std::string& path, Action step) {
  // The owner first, while the file is still private to its maker; the mode comes last.
  if (SysResult r = fs_.CopyOwner(original_, file); !r.ok()) return StopFor(step, path, r);
  // Nobody may read it through a list its directory gave it, not even while it is written.
  if (SysResult r = DropInheritedAccessList(fs_, file, attributes_); !r.ok()) {
    return StopFor(step, path, r);
  }
  return std::nullopt;
}

Step InPlaceReplacement::InTheWorkingDirectory(bool* same) {
  // By identity: "./", "sub/..", a path through a symbolic link all lead to one directory.
  const std::string directory = DataDirectory();
  FileInfo dataDirectory;
  FileInfo workingDirectory;
  if (SysResult r = fs_.Status(directory, &dataDirectory); !r.ok()) {
    return StopFor(Action::kOpenDataFile, directory, r);
  }
  if (SysResult r = fs_.Status(".", &workingDirectory); !r.ok()) {
    return StopFor(Action::kCreateBackup, ".", r);
  }
  *same = platform::SameFile(dataDirectory, workingDirectory);
  return std::nullopt;
}

Step InPlaceReplacement::AdoptExistingBackup(const FileInfo& existing, ByteBuffer& buffer) {
  const Failure taken{Action::kCreateBackup, kBackupFileName, EEXIST};
  bool inWorkingDirectory = false;
  if (Step stop = InTheWorkingDirectory(&inWorkingDirectory)) return stop;
  BackupCandidate candidate{fileName_, inWorkingDirectory, existing, original_};
  Verdict verdict = JudgeExistingBackup(candidate);
  FileInfo newFile;
  if (verdict == Verdict::kAskWhatANewFileGets) {
    if (Step stop = LookAtANewFile(&newFile)) return stop;
    candidate.newFileThere = &newFile;
    verdict = JudgeExistingBackup(candidate);
  }
  switch (verdict) {
    case Verdict::kTheDataFileItself:
      return Failure{Action::kCreateBackup, kBackupFileName, EEXIST, Reason::kBackupIsDataFile};
    case Verdict::kSecondNameOfTheDataFile:
      return Failure{Action::kCreateBackup, kBackupFileName, EEXIST, Reason::kBackupIsSecondName};
    case Verdict::kTaken:
    case Verdict::kAskWhatANewFileGets:
      return taken;
    case Verdict::kKeepSecondName:
    case Verdict::kCompareTheBytes:
      break;
  }
  // A backup is only a killed run's where no other run can be alive: a live run's fresh
  // backup holds the same bytes, and its hard link changes whenever the data file is written
  // in place. Without every lock that proof is missing: the name is another's.
  if (!lock_.AllHeld()) return taken;
  if (verdict == Verdict::kKeepSecondName) {
    // A second name of the data file itself: exactly this tool's own backup step, done by a
    // run that was killed before it could replace the data file.
    backupAdopted_ = true;
    return std::nullopt;
  }
  // A complete copy of the data file: the copy step of a killed run, done and named.
  bool same = false;
  if (Step stop = HoldsTheSameBytes(existing, buffer, &same)) return stop;
  if (!same) return taken;
  backupAdopted_ = true;
  return std::nullopt;
}

Step InPlaceReplacement::LookAtANewFile(FileInfo* info) {
  // Made in the working directory as the backup copy is, given what the copy is given, looked
  // at and removed. What it was told of the data file's attributes belongs to no output.
  platform::TemporaryOutput probe(fs_);
  if (SysResult r = probe.CreateTemporary(""); !r.ok()) {
    return StopFor(Action::kCreateBackup, kBackupFileName, r);
  }
  const std::size_t warned = warnings_.size();
  Step stop = PrepareNewFile(probe.handle(), probe.path(), Action::kCreateBackup);
  if (!stop) {
    std::uint32_t given = 0;
    stop = GiveAccess(probe.handle(), probe.path(), kBackupFileName, Action::kCreateBackup,
                      &given);
  }
  warnings_.resize(warned);
  if (stop) return stop;
  if (SysResult r = fs_.Status(probe.handle(), info); !r.ok()) {
    return StopFor(Action::kCreateBackup, probe.path(), r);
  }
  const std::string path = probe.path();
  if (SysResult r = probe.Discard(); !r.ok()) return StopFor(Action::kCreateBackup, path, r);
  return std::nullopt;
}

Step InPlaceReplacement::HoldsTheSameBytes(const FileInfo& existing, ByteBuffer& buffer,
                                           bool* same) {
  *same = false;
  // Only read: whichever way this returns, the backup is closed without a look at the close.
  platform::OwnedFile backup;
  if (SysResult r = platform::OpenForReading(fs_, kBackupFileName, &backup); !r.ok()) {
    return StopFor(Action::kReadBackup, kBackupFileName, r);
  }
  FileInfo opened;
  if (SysResult r = fs_.Status(backup.get(), &opened); !r.ok()) {
    return StopFor(Action::kReadBackup, kBackupFileName, r);
  }
  if (!platform::SameFile(opened, existing) || opened.size != original_.size) return std::nullopt;
  // Nobody may gain through the backup's access list what the data file's did not give.
  std::vector<platform::ExtendedAttribute> theirAttributes;
  if (SysResult r = fs_.ReadAttributes(backup.get(), &theirAttributes); !r.ok()) {
    return StopFor(Action::kReadBackup, kBackupFileName, r);
  }
  if (!SameAccessList(theirAttributes, attributes_)) return std::nullopt;
  // A copy gets the backup's name only once it is whole and synced, so a complete one needs
  // no sync of its own.
  return CompareWithTheDataFile(backup.get(), buffer, same);
}

Step InPlaceReplacement::CompareWithTheDataFile(FileHandle backup, ByteBuffer& buffer, bool* same) {
  // Half of the buffer for each file, compared piece by piece.
  const std::size_t half = buffer.size() / 2;
  unsigned char* const ours = buffer.data();
  unsigned char* const theirs = buffer.data() + half;
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t gotOurs = 0;
    std::size_t gotTheirs = 0;
    if (SysResult r = fs_.ReadAt(data_.get(), offset, ours, half, &gotOurs); !r.ok()) {
      return StopFor(Action::kReadDataFile, fileName_, r);
    }
    // A read may deliver less than asked; the backup is read to the same length.
    std::size_t filled = 0;
    while (filled < gotOurs) {
      std::size_t got = 0;
      if (SysResult r =
              fs_.ReadAt(backup, offset + filled, theirs + filled, gotOurs - filled, &got);
          !r.ok()) {
        return StopFor(Action::kReadBackup, kBackupFileName, r);
      }
      if (got == 0) break;
      filled += got;
    }
    gotTheirs = filled;
    if (gotOurs != gotTheirs || std::memcmp(ours, theirs, gotOurs) != 0) {
      return std::nullopt;
    }
    if (gotOurs == 0) break;
    offset += gotOurs;
  }
  *same = offset == original_.size;
  return std::nullopt;
}

Step InPlaceReplacement::GiveAccess(FileHandle file, const std::string& path,
                                    const std::string& shownName, Action step,
                                    std::uint32_t* given) {
  // The mode is set after the owner and the attributes: a change of owner by a process without
  // privileges clears the setuid and setgid bits, and an access list sets the group bits of
  // the mode. (A write clears them too: a file written after this is given its mode again.)
  FileInfo now;
  if (SysResult r = fs_.Status(file, &now); !r.ok()) return StopFor(step, path, r);
  std::uint32_t permissions = PermissionsFor(original_, now);
  if (now.group != original_.group) {
    // Another group (the user's own, or a setgid directory's) must not get what the
    // original's group had, but its members could read the original as other users: the
    // group gets the original's bits for others, which anyone had already. The user is told
    // only where the original's group had more than that, so that somebody lost access.
    permissions = (permissions & ~std::uint32_t{0070}) | ((original_.permissions & 0007) << 3);
    if ((original_.permissions >> 3 & 07 & ~original_.permissions) != 0) {
      LostAttribute lost;
      lost.file = shownName;
      lost.group = true;
      WarnOfLost(lost);
    }
  }
  std::vector<LostAttribute> notKept;
  if (SysResult r = CopyAccessRights(fs_, file, attributes_, shownName, &permissions, &notKept);
      !r.ok()) {
    return StopFor(step, path, r);
  }
  for (const LostAttribute& lost : notKept) WarnOfLost(lost);
  if (SysResult r = fs_.SetPermissions(file, permissions); !r.ok()) return StopFor(step, path, r);
  *given = permissions;
  return CheckWhatItGrants(file, path, shownName, step, permissions);
}

Step InPlaceReplacement::CheckWhatItGrants(FileHandle file, const std::string& path,
                                           const std::string& shownName, Action step,
                                           std::uint32_t asked) {
  // A file system may take a mode or a list and keep another (exFAT through FUSE shows every
  // file 0777 whatever it was given): what counts is what the file grants now.
  FileInfo shown;
  if (SysResult r = fs_.Status(file, &shown); !r.ok()) return StopFor(step, path, r);
  std::string shownList;
  if (SysResult r = fs_.ReadAccessList(file, &shownList); !r.ok()) return StopFor(step, path, r);
  std::vector<platform::ExtendedAttribute> shownAttributes;
  if (!shownList.empty()) shownAttributes.push_back({platform::kAccessListAttribute, shownList});
  // Where the file lies beside the data file, on its file system, with its owner and group,
  // and shows no more than the data file did there, the same users got in through the data
  // file already (a stick that shows every file 0777 shows the data file so too).
  const bool asTheDataFile =
      shown.device == original_.device && shown.owner == original_.owner &&
      shown.group == original_.group &&
      !GrantsMore(shown.permissions, shownAttributes, original_.permissions, attributes_);
  const bool more =
      GrantsMore(shown.permissions, shownAttributes, asked, attributes_) && !asTheDataFile;
  if (more) {
    const bool backup = shownName == kBackupFileName;
    return Failure{backup ? Action::kCreateBackup : Action::kSetPermissions, shownName, 0,
                   backup ? Reason::kBackupExposed : Reason::kConvertedFileExposed};
  }
  if (fs_.AccessListsHidden(file)) {
    LostAttribute hidden;
    hidden.file = shownName;
    hidden.name = platform::kAccessListAttribute;
    hidden.listHidden = true;
    WarnOfLost(hidden);
  }
  return std::nullopt;
}

Step InPlaceReplacement::SyncAndClose(platform::OwnedFile& file, const std::string& path,
                                      const FinishSteps& steps) {
  if (SysResult r = fs_.Sync(file.get()); !r.ok()) return StopFor(steps.sync, path, r);
  // A written file's close may be where the host tells of a write that failed.
  if (SysResult r = file.Close(); !r.ok()) return StopFor(steps.close, path, r);
  return std::nullopt;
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

  // The original is no longer read. Windows will not replace a file that is still open.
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
  lock_.ReleaseTheReplacedDataFile();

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

bool InPlaceReplacement::ShowsTheDataFile(const std::string& path) {
  // Inode numbers tell nothing here (each spelling may have its own), but the one file shows
  // its size and modification time under every name. A name that shows other ones is not
  // taken, and the rename goes by the name as typed.
  FileInfo named;
  return fs_.Status(path, &named).ok() && named.type == FileInfo::Type::kRegular &&
         named.size == original_.size && named.modified == original_.modified;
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

Step InPlaceReplacement::MakeBackup(ByteBuffer& buffer) {
  // If a signal came already, the run stops now instead of making a backup it would remove.
  if (Step stop = InterruptedNow()) return stop;
  // The hard link moves the data file's change time on, so after it the change time can no
  // longer show another program's changes. Any change made until now is looked for here,
  // before the link.
  if (Step stop = CheckContentUnchanged()) return stop;
  // A second name for the file that was read costs nothing and leaves the data file's name
  // in place.
  const SysResult r = fs_.LinkOpenFile(data_.get(), fileName_, kBackupFileName);
  if (r.ok()) {
    backup_.HoldName(kBackupFileName);
    // Where the host links by name, another file may have taken the name since it was read.
    // Where inode numbers do not identify, the new name shows a number of its own (sshfs),
    // and the host may keep what the daemon answered the link with (gocryptfs: the encrypted
    // file's size): the name is opened anew and must show the original's size and times.
    FileInfo backup;
    if (SysResult s = LookAtName(kBackupFileName, &backup); !s.ok()) {
      return StopFor(Action::kCreateBackup, kBackupFileName, s);
    }
    if (freshLooks_ ? !SameSizeAndTimes(backup, original_)
                    : !platform::SameFile(backup, original_)) {
      return Changed();
    }
    // The new name moved the data file's change time on: from here on, that is the time to
    // expect. The size and the modification time are checked again before the replacement.
    FileInfo now;
    if (SysResult s = LookAtData(&now); !s.ok()) {
      return StopFor(Action::kReadDataFile, fileName_, s);
    }
    expectedChange_ = now.changed;
    return std::nullopt;
  }
  if (!platform::LinkImpossible(r.error())) {
    return StopFor(Action::kCreateBackup, kBackupFileName, r);
  }
  // Signals are not held back while the copy is written: it may take long, and until it is
  // named the backup, an interrupt leaves nothing half done.
  deferred_.reset();
  if (Step stop = CopyForBackup(buffer)) return stop;
  deferred_.emplace();
  if (Step stop = InterruptedNow()) return stop;
  return NameTheCopy();
}

Step InPlaceReplacement::CopyForBackup(ByteBuffer& buffer) {
  // The copy is written under a temporary name in the working directory and named the backup
  // only once it is whole and durable: no name ever shows an incomplete backup.
  if (SysResult r = copy_.CreateTemporary(""); !r.ok()) {
    return StopFor(Action::kCreateBackup, kBackupFileName, r);
  }
  if (Step stop = PrepareNewFile(copy_.handle(), copy_.path(), Action::kWriteBackup)) {
    return stop;
  }
  // Every attribute goes before the first byte of the original: a file system that would show
  // the copy to anyone the data file is not shown to gets none of it.
  std::uint32_t given = 0;
  if (Step stop =
          GiveAccess(copy_.handle(), copy_.path(), kBackupFileName, Action::kWriteBackup, &given)) {
    return stop;
  }
  WriteBehind written(fs_, copy_.handle());
  ReadBehind read(fs_, data_.get());
  for (std::uint64_t offset = 0;;) {
    if (platform::PendingInterrupt() != 0) return Interruption{platform::PendingInterrupt()};
    std::size_t got = 0;
    if (SysResult r = fs_.ReadAt(data_.get(), offset, buffer.data(), buffer.size(), &got);
        !r.ok()) {
      return StopFor(Action::kReadDataFile, fileName_, r);
    }
    if (got == 0) break;
    if (SysResult r = fs_.Write(copy_.handle(), buffer.data(), got); !r.ok()) {
      return StopFor(Action::kWriteBackup, copy_.path(), r);
    }
    if (SysResult r = written.Wrote(got); !r.ok()) {
      return StopFor(Action::kWriteBackup, copy_.path(), r);
    }
    offset += got;
    read.DoneWith(offset);
  }
  // A write by a process without privileges clears the setuid and setgid bits: the mode is
  // given again (where nothing changed, nothing is done), before the sync that makes it last.
  if (SysResult r = fs_.SetPermissions(copy_.handle(), given); !r.ok()) {
    return StopFor(Action::kWriteBackup, copy_.path(), r);
  }
  return SyncAndClose(copy_.file(), copy_.path(),
                      {Action::kWriteBackup, Action::kWriteBackup, Action::kWriteBackup});
}

Step InPlaceReplacement::NameTheCopy() {
  // A second name that never replaces, then the temporary name goes.
  SysResult r = fs_.LinkNoReplace(copy_.path(), kBackupFileName);
  if (r.ok()) {
    backup_.HoldName(kBackupFileName);
    const std::string copyPath = copy_.path();
    if (SysResult s = copy_.Discard(); !s.ok()) {
      // Only a second name of the backup stays; the conversion goes on.
      lateLeftovers_.push_back(Leftover{Leftover::Kind::kBackupCopy, copyPath, s.error()});
    }
    return std::nullopt;
  }
  if (!platform::LinkImpossible(r.error())) {
    return StopFor(Action::kCreateBackup, kBackupFileName, r);
  }
  // Without hard links: a move that refuses to replace.
  r = fs_.MoveNoReplace(copy_.path(), kBackupFileName);
  if (r.ok()) {
    // The move took the copy's temporary name away, so only the backup's name is left for
    // the run to remove if it fails later.
    copy_.Keep();
    backup_.HoldName(kBackupFileName);
    return std::nullopt;
  }
  if (r.error() != ENOTSUP) return StopFor(Action::kCreateBackup, kBackupFileName, r);
  // Neither a hard link nor a move that refuses to replace (exFAT and FAT through FUSE): there
  // only an exclusive creation can claim a name safely. Checking that the name is free and
  // then moving could replace a file that another program made in between. So the run first
  // creates the backup's name as an empty file of its own, then moves the copy onto it.
  if (SysResult s = backup_.CreateNew(kBackupFileName); !s.ok()) {
    return StopFor(Action::kCreateBackup, kBackupFileName, s);
  }
  backupIsClaim_ = true;
  if (SysResult s = backup_.file().Close(); !s.ok()) {
    return StopFor(Action::kCreateBackup, kBackupFileName, s);
  }
  if (SysResult s = fs_.Replace(copy_.path(), kBackupFileName); !s.ok()) {
    return StopFor(Action::kCreateBackup, kBackupFileName, s);
  }
  // The claim now holds the copy, whose temporary name went with the move.
  backupIsClaim_ = false;
  copy_.Keep();
  return std::nullopt;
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
  return CheckContentUnchanged();
}

platform::SysResult InPlaceReplacement::LookAtName(const std::string& name, FileInfo* info) {
  return freshLooks_ ? fs_.FreshStatus(name, info) : fs_.Status(name, info);
}

platform::SysResult InPlaceReplacement::LookAtData(FileInfo* info) {
  return freshLooks_ ? fs_.FreshStatus(data_.get(), info) : fs_.Status(data_.get(), info);
}

Step InPlaceReplacement::CheckContentUnchanged() {
  FileInfo now;
  if (SysResult r = LookAtData(&now); !r.ok()) {
    return StopFor(Action::kReadDataFile, fileName_, r);
  }
  if (now.size != original_.size || now.modified != original_.modified ||
      now.changed != expectedChange_) {
    return Changed();
  }
  return std::nullopt;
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
