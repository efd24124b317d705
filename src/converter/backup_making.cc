// The backup: a second name of the data file, or a whole and synced copy named by a call that
// never replaces; or, where a killed run left one, that backup taken up.
#include "converter/backup_making.h"

#include <cerrno>
#include <cstring>

#include "converter/access_rights.h"
#include "converter/backup_adoption.h"
#include "platform/names.h"
#include "platform/not_offered.h"

namespace orvane::converter {

using platform::FileHandle;
using platform::FileInfo;
using platform::SysResult;

Step BackupMaking::InTheWorkingDirectory(bool* same) {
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

Step BackupMaking::AdoptExistingBackup(const FileInfo& existing, ByteBuffer& buffer) {
  const Failure taken{Action::kCreateBackup, kBackupFileName, EEXIST};
  bool inWorkingDirectory = false;
  if (Step stop = InTheWorkingDirectory(&inWorkingDirectory)) return stop;
  BackupCandidate candidate{fileName_, inWorkingDirectory, existing, original_};
  Verdict verdict = JudgeExistingBackup(candidate);
  switch (verdict) {
    case Verdict::kTheDataFileItself:
      return Failure{Action::kCreateBackup, kBackupFileName, EEXIST, Reason::kBackupIsDataFile};
    case Verdict::kSecondNameOfTheDataFile:
      return Failure{Action::kCreateBackup, kBackupFileName, EEXIST, Reason::kBackupIsSecondName};
    case Verdict::kTaken:
      return taken;
    case Verdict::kAskWhatANewFileGets:
    case Verdict::kKeepSecondName:
    case Verdict::kCompareTheBytes:
      break;
  }
  // A backup is only a killed run's where no other run can be alive: a live run's fresh
  // backup holds the same bytes, and its hard link changes whenever the data file is written
  // in place. Without every lock that proof is missing: the name is another's.
  if (!lock_.AllHeld()) return taken;
  if (verdict == Verdict::kAskWhatANewFileGets) {
    // Asked only now, so that a run that could keep nothing makes no file to ask with.
    FileInfo newFile;
    if (Step stop = LookAtANewFile(&newFile)) return stop;
    candidate.newFileThere = &newFile;
    verdict = JudgeExistingBackup(candidate);
    if (verdict != Verdict::kCompareTheBytes) return taken;
  }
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

Step BackupMaking::LookAtANewFile(FileInfo* info) {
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
    stop = GiveAccess(probe.handle(), probe.path(), kBackupFileName, Action::kCreateBackup, &given);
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

Step BackupMaking::HoldsTheSameBytes(const FileInfo& existing, ByteBuffer& buffer, bool* same) {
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

Step BackupMaking::CompareWithTheDataFile(FileHandle backup, ByteBuffer& buffer, bool* same) {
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

Step BackupMaking::MakeBackup(ByteBuffer& buffer) {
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

Step BackupMaking::CopyForBackup(ByteBuffer& buffer) {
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

Step BackupMaking::NameTheCopy() {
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

}  // namespace orvane::converter
