// The conversion run: checks the data file, streams it into a new file, keeps the original, swaps names.
#include "converter/conversion_run.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "converter/buffered_io.h"
#include "platform/process.h"
#include "records/data_file_format.h"

namespace orvane::converter {
namespace {

using platform::FileHandle;
using platform::FileInfo;
using platform::FileSystem;
using platform::SysResult;
using records::GroupRecord;
using records::ItemRecord099;
using records::ItemRecord100;

// Large enough that the host is called rarely, small enough that memory stays flat.
constexpr std::size_t kInputBufferSize = std::size_t{1} << 20;
constexpr std::size_t kOutputBufferSize = std::size_t{1} << 20;
static_assert(kInputBufferSize >= sizeof(ItemRecord099) && kOutputBufferSize >= sizeof(ItemRecord100));

constexpr int kTemporaryNameAttempts = 100;

// Six letters and digits that differ between attempts and between processes.
std::string UniqueSuffix(int attempt) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  const int stackProbe = 0;
  std::uint64_t mix = static_cast<std::uint64_t>(
                          std::chrono::steady_clock::now().time_since_epoch().count()) ^
                      reinterpret_cast<std::uintptr_t>(&stackProbe) ^
                      (static_cast<std::uint64_t>(attempt) * 0x9E3779B97F4A7C15u);
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    // One step of splitmix64 per letter spreads every bit of the mix over every letter.
    mix += 0x9E3779B97F4A7C15u;
    std::uint64_t z = mix;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    suffix += kAlphabet[z % (sizeof kAlphabet - 1)];
  }
  return suffix;
}

// How the backup came to hold the original, which tells how to take it back.
enum class BackupKind { kNone, kLink, kMove, kCopy };

class ConversionRun {
 public:
  ConversionRun(const std::string& fileName, ConversionObserver& observer, FileSystem& fileSystem)
      : fileName_(fileName), observer_(observer), fs_(fileSystem) {}

  ConversionRun(const ConversionRun&) = delete;
  ConversionRun& operator=(const ConversionRun&) = delete;

  // Whatever path the run took, it leaves no open file and, unless the data file was
  // replaced, neither the converted file nor a backup of its own making.
  ~ConversionRun() {
    CloseQuietly(&converted_);
    if (!replaced_) {
      if (!convertedPath_.empty()) (void)fs_.Remove(convertedPath_);
      TakeBackBackup();
    }
    CloseQuietly(&data_);
  }

  ConversionOutcome Execute();

 private:
  ConversionOutcome Fail(ConversionStep step, const std::string& path, SysResult result) {
    ConversionOutcome outcome;
    if (result.error() == EINTR && platform::PendingInterrupt() != 0) {
      outcome.status = ConversionStatus::kInterrupted;
      outcome.signal = platform::PendingInterrupt();
      return outcome;
    }
    outcome.status = ConversionStatus::kFailed;
    outcome.step = step;
    outcome.path = path;
    outcome.error = result.error();
    return outcome;
  }

  ConversionOutcome Fail(ConversionStep step, const std::string& path, int error) {
    return Fail(step, path, SysResult::Failure(error));
  }

  void CloseQuietly(FileHandle* file) {
    if (file->valid()) (void)fs_.Close(*file);
    *file = FileHandle{};
  }

  void TakeBackBackup() {
    switch (backup_) {
      case BackupKind::kNone:
        break;
      case BackupKind::kLink:
      case BackupKind::kCopy:
        (void)fs_.Remove(kBackupFileName);
        break;
      case BackupKind::kMove:
        // The data file's name is empty since the move; the original goes back under it.
        (void)fs_.MoveNoReplace(kBackupFileName, fileName_);
        break;
    }
    backup_ = BackupKind::kNone;
  }

  ConversionOutcome OpenDataFile();
  ConversionOutcome CheckNoBackup();
  ConversionOutcome CreateConvertedFile();
  ConversionOutcome Stream(RecordReader& reader, ByteBuffer& outputBuffer);
  ConversionOutcome MakeBackup(ByteBuffer& buffer);
  ConversionOutcome CopyToBackup(ByteBuffer& buffer);
  ConversionOutcome Commit(ByteBuffer& buffer);

  static ConversionOutcome Continue() {
    ConversionOutcome outcome;
    outcome.status = ConversionStatus::kConverted;
    return outcome;
  }
  static bool Stopped(const ConversionOutcome& outcome) {
    return outcome.status != ConversionStatus::kConverted;
  }

  const std::string& fileName_;
  ConversionObserver& observer_;
  FileSystem& fs_;
  FileHandle data_;
  FileInfo original_;
  FileHandle converted_;
  std::string convertedPath_;
  BackupKind backup_ = BackupKind::kNone;
  bool replaced_ = false;
};

ConversionOutcome ConversionRun::Execute() {
  if (ConversionOutcome o = OpenDataFile(); Stopped(o)) return o;

  ByteBuffer inputBuffer(kInputBufferSize);
  ByteBuffer outputBuffer(kOutputBufferSize);
  if (inputBuffer.data() == nullptr || outputBuffer.data() == nullptr) {
    return Fail(ConversionStep::kAllocateBuffers, fileName_, ENOMEM);
  }

  // The version word is read before anything is created or moved, so that a file in any
  // other format is refused without a trace.
  RecordReader reader(fs_, data_, inputBuffer);
  records::LittleEndianInt32 version;
  bool whole = false;
  if (SysResult r = reader.ReadWhole(&version, sizeof version, &whole); !r.ok()) {
    return Fail(ConversionStep::kReadDataFile, fileName_, r);
  }
  if (!whole || version.Get() != records::kVersionWord099) {
    ConversionOutcome outcome;
    outcome.status = ConversionStatus::kRefused;
    return outcome;
  }

  if (ConversionOutcome o = CheckNoBackup(); Stopped(o)) return o;
  if (ConversionOutcome o = CreateConvertedFile(); Stopped(o)) return o;
  if (ConversionOutcome o = Stream(reader, outputBuffer); Stopped(o)) return o;
  ConversionOutcome outcome = Commit(inputBuffer);
  if (outcome.status == ConversionStatus::kConverted) outcome.droppedBytes = reader.droppedBytes();
  return outcome;
}

ConversionOutcome ConversionRun::OpenDataFile() {
  // The name is examined before it is opened, so that a device is never opened and a
  // symbolic link is told apart from a missing file.
  FileInfo named;
  if (SysResult r = fs_.Status(fileName_, &named); !r.ok()) {
    return Fail(ConversionStep::kOpenDataFile, fileName_, r);
  }
  switch (named.type) {
    case FileInfo::Type::kRegular:
      break;
    case FileInfo::Type::kDirectory:
      return Fail(ConversionStep::kDataFileIsDirectory, fileName_, EISDIR);
    case FileInfo::Type::kSymbolicLink:
      return Fail(ConversionStep::kDataFileIsSymbolicLink, fileName_, ELOOP);
    case FileInfo::Type::kOther:
      return Fail(ConversionStep::kDataFileNotRegular, fileName_, EINVAL);
  }
  if (SysResult r = fs_.OpenForReading(fileName_, &data_); !r.ok()) {
    return Fail(ConversionStep::kOpenDataFile, fileName_, r);
  }
  if (SysResult r = fs_.Status(data_, &original_); !r.ok()) {
    return Fail(ConversionStep::kOpenDataFile, fileName_, r);
  }
  // Another process may have put something else under the name since it was examined.
  if (original_.type != FileInfo::Type::kRegular || !platform::SameFile(named, original_)) {
    return Fail(ConversionStep::kDataFileNotRegular, fileName_, EINVAL);
  }
  return Continue();
}

ConversionOutcome ConversionRun::CheckNoBackup() {
  // Only a courtesy: it tells early and plainly what the backup step itself would refuse
  // later, as that step never replaces a file either.
  FileInfo existing;
  const SysResult r = fs_.Status(kBackupFileName, &existing);
  if (r.ok()) {
    if (platform::SameFile(existing, original_)) {
      return Fail(ConversionStep::kBackupIsDataFile, kBackupFileName, EEXIST);
    }
    return Fail(ConversionStep::kCreateBackup, kBackupFileName, EEXIST);
  }
  if (r.error() != ENOENT) return Fail(ConversionStep::kCreateBackup, kBackupFileName, r);
  return Continue();
}

ConversionOutcome ConversionRun::CreateConvertedFile() {
  // The converted file is made beside the data file, so that the final rename stays on one
  // file system and is atomic.
  const std::string prefix = platform::DirectoryPartOf(fileName_) + "orvane-upgrade-";
  std::string path;
  SysResult r = SysResult::Failure(EEXIST);
  for (int attempt = 0; attempt < kTemporaryNameAttempts && r.error() == EEXIST; ++attempt) {
    path = prefix + UniqueSuffix(attempt) + ".tmp";
    r = fs_.CreateExclusive(path, &converted_);
  }
  if (!r.ok()) return Fail(ConversionStep::kCreateConvertedFile, path, r);
  convertedPath_ = path;
  if (SysResult p = fs_.CopyOwnerAndPermissions(original_, converted_); !p.ok()) {
    return Fail(ConversionStep::kSetPermissions, convertedPath_, p);
  }
  return Continue();
}

ConversionOutcome ConversionRun::Stream(RecordReader& reader, ByteBuffer& outputBuffer) {
  RecordWriter writer(fs_, converted_, outputBuffer);
  const auto writeFailed = [this](SysResult r) {
    return Fail(ConversionStep::kWriteConvertedFile, convertedPath_, r);
  };
  const auto readFailed = [this](SysResult r) {
    return Fail(ConversionStep::kReadDataFile, fileName_, r);
  };

  records::LittleEndianInt32 version;
  version.Set(records::kVersionWord100);
  if (SysResult r = writer.Append(&version, sizeof version); !r.ok()) return writeFailed(r);

  // These two are reused: every successful read overwrites them whole.
  GroupRecord group;
  ItemRecord099 oldItem;
  for (;;) {
    bool whole = false;
    if (SysResult r = reader.ReadWhole(&group, sizeof group, &whole); !r.ok()) {
      return readFailed(r);
    }
    if (!whole) break;
    if (SysResult r = writer.Append(&group, sizeof group); !r.ok()) return writeFailed(r);
    observer_.GroupWritten();
    // itemCount is trusted as the file states it: a count larger than the items that follow
    // takes the next group's bytes as items, as the format has always been read.
    for (std::int32_t expected = group.itemCount.Get(); expected > 0; --expected) {
      if (SysResult r = reader.ReadWhole(&oldItem, sizeof oldItem, &whole); !r.ok()) {
        return readFailed(r);
      }
      if (!whole) break;
      ItemRecord100 newItem;  // Fresh and zero for every item: nothing of one reaches the next.
      records::UpgradeItemRecord(oldItem, newItem);
      if (SysResult r = writer.Append(&newItem, sizeof newItem); !r.ok()) return writeFailed(r);
      observer_.ItemWritten();
    }
  }
  observer_.AllGroupsWritten();

  if (SysResult r = writer.Flush(); !r.ok()) return writeFailed(r);
  if (SysResult r = fs_.Sync(converted_); !r.ok()) {
    return Fail(ConversionStep::kSyncConvertedFile, convertedPath_, r);
  }
  const FileHandle converted = converted_;
  converted_ = FileHandle{};
  if (SysResult r = fs_.Close(converted); !r.ok()) {
    return Fail(ConversionStep::kCloseConvertedFile, convertedPath_, r);
  }
  return Continue();
}

ConversionOutcome ConversionRun::MakeBackup(ByteBuffer& buffer) {
  // A second name for the original costs nothing and leaves the data file's name in place.
  SysResult r = fs_.LinkNoReplace(fileName_, kBackupFileName);
  if (r.ok()) {
    backup_ = BackupKind::kLink;
    return Continue();
  }
  if (r.error() == EXDEV) return CopyToBackup(buffer);
  const bool linksRefused = r.error() == EPERM || r.error() == EMLINK || r.error() == ENOTSUP ||
                            r.error() == EOPNOTSUPP || r.error() == ENOSYS;
  if (!linksRefused) return Fail(ConversionStep::kCreateBackup, kBackupFileName, r);

  // Where the file system has no hard links, the original moves to the backup name; the
  // data file's name is then empty only until the converted file takes it.
  r = fs_.MoveNoReplace(fileName_, kBackupFileName);
  if (r.ok()) {
    backup_ = BackupKind::kMove;
    return Continue();
  }
  if (r.error() == EXDEV || r.error() == ENOTSUP) return CopyToBackup(buffer);
  return Fail(ConversionStep::kCreateBackup, kBackupFileName, r);
}

ConversionOutcome ConversionRun::CopyToBackup(ByteBuffer& buffer) {
  FileHandle backup;
  if (SysResult r = fs_.CreateExclusive(kBackupFileName, &backup); !r.ok()) {
    return Fail(ConversionStep::kCreateBackup, kBackupFileName, r);
  }
  // From here on the backup is this run's own, to be removed if anything fails.
  backup_ = BackupKind::kCopy;
  const auto failed = [&](ConversionStep step, const std::string& path, SysResult r) {
    if (backup.valid()) (void)fs_.Close(backup);
    return Fail(step, path, r);
  };
  if (SysResult r = fs_.CopyOwnerAndPermissions(original_, backup); !r.ok()) {
    return failed(ConversionStep::kCreateBackup, kBackupFileName, r);
  }
  std::uint64_t offset = 0;
  for (;;) {
    std::size_t got = 0;
    if (SysResult r = fs_.ReadAt(data_, offset, buffer.data(), buffer.size(), &got); !r.ok()) {
      return failed(ConversionStep::kReadDataFile, fileName_, r);
    }
    if (got == 0) break;
    if (SysResult r = fs_.Write(backup, buffer.data(), got); !r.ok()) {
      return failed(ConversionStep::kWriteBackup, kBackupFileName, r);
    }
    offset += got;
  }
  if (SysResult r = fs_.Sync(backup); !r.ok()) {
    return failed(ConversionStep::kWriteBackup, kBackupFileName, r);
  }
  const FileHandle spent = backup;
  backup = FileHandle{};
  if (SysResult r = fs_.Close(spent); !r.ok()) {
    return failed(ConversionStep::kWriteBackup, kBackupFileName, r);
  }
  return Continue();
}

ConversionOutcome ConversionRun::Commit(ByteBuffer& buffer) {
  if (platform::PendingInterrupt() != 0) {
    return Fail(ConversionStep::kNone, std::string(), EINTR);
  }
  // From the backup to the replaced data file, no signal may cut in between the steps.
  const platform::InterruptsDeferred deferred;
  if (ConversionOutcome o = MakeBackup(buffer); Stopped(o)) return o;
  // The original is no longer read. Windows will not replace a file that is still open.
  CloseQuietly(&data_);
  if (SysResult r = fs_.SyncDirectory("."); !r.ok()) {
    return Fail(ConversionStep::kSyncDirectory, ".", r);
  }
  if (SysResult r = fs_.Replace(convertedPath_, fileName_); !r.ok()) {
    return Fail(ConversionStep::kReplaceDataFile, fileName_, r);
  }
  replaced_ = true;
  backup_ = BackupKind::kNone;  // The backup is the user's now.

  ConversionOutcome outcome = Continue();
  std::string directory = platform::DirectoryPartOf(fileName_);
  if (directory.empty()) directory = ".";
  if (SysResult r = fs_.SyncDirectory(directory); !r.ok()) {
    // The data file is replaced and the original is safe under the backup name: whatever a
    // crash now does to the directory, no byte is lost, but the user should know.
    outcome.step = ConversionStep::kSyncDirectory;
    outcome.path = directory;
    outcome.error = r.error();
  }
  return outcome;
}

}  // namespace

ConversionOutcome ConvertDataFile(const std::string& fileName, ConversionObserver& observer,
                                  FileSystem& fileSystem) {
  ConversionRun run(fileName, observer, fileSystem);
  return run.Execute();
}

}  // namespace orvane::converter
