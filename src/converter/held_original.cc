// The data file as the run holds it, and what each file made from it is given and checked for.
#include "converter/held_original.h"

#include "converter/access_rights.h"
#include "platform/names.h"
#include "platform/signals.h"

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

}  // namespace

// What a file shows where inode numbers identify nothing: a regular file on the same device, of
// the same size and modification time. Another file of the same size, made within the time's
// resolution (a second on sshfs), passes: a limit that the README states.
bool SameSizeAndTimes(const FileInfo& a, const FileInfo& b) {
  return a.type == FileInfo::Type::kRegular && b.type == FileInfo::Type::kRegular &&
         a.device == b.device && a.size == b.size && a.modified == b.modified;
}

std::string HeldOriginal::DataDirectory() const {
  const std::string directory = platform::DirectoryPartOf(fileName_);
  return directory.empty() ? "." : directory;
}

Step HeldOriginal::InterruptedNow() const {
  if (const int signal = platform::InterruptWaiting(); signal != 0) return Interruption{signal};
  return std::nullopt;
}

Step HeldOriginal::PrepareNewFile(FileHandle file, const std::string& path, Action step) {
  // The owner first, while the file is still private to its maker; the mode comes last.
  if (SysResult r = fs_.CopyOwner(original_, file); !r.ok()) return StopFor(step, path, r);
  // Nobody may read it through a list its directory gave it, not even while it is written.
  if (SysResult r = DropInheritedAccessList(fs_, file, attributes_); !r.ok()) {
    return StopFor(step, path, r);
  }
  return std::nullopt;
}

Step HeldOriginal::GiveAccess(FileHandle file, const std::string& path,
                              const std::string& shownName, Action step, std::uint32_t* given) {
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

Step HeldOriginal::CheckWhatItGrants(FileHandle file, const std::string& path,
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

Step HeldOriginal::SyncAndClose(platform::OwnedFile& file, const std::string& path,
                                const FinishSteps& steps) {
  if (SysResult r = fs_.Sync(file.get()); !r.ok()) return StopFor(steps.sync, path, r);
  // A written file's close may be where the host tells of a write that failed.
  if (SysResult r = file.Close(); !r.ok()) return StopFor(steps.close, path, r);
  return std::nullopt;
}

platform::SysResult HeldOriginal::LookAtName(const std::string& name, FileInfo* info) {
  return freshLooks_ ? fs_.FreshStatus(name, info) : fs_.Status(name, info);
}

platform::SysResult HeldOriginal::LookAtData(FileInfo* info) {
  return freshLooks_ ? fs_.FreshStatus(data_.get(), info) : fs_.Status(data_.get(), info);
}

Step HeldOriginal::CheckContentUnchanged() {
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

}  // namespace orvane::converter
