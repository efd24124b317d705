// Files that close themselves, and outputs whose names go unless they are kept: so that every way
// out of a step leaves nothing open and nothing half made behind.
#ifndef ORVANE_PLATFORM_OWNED_FILE_H_
#define ORVANE_PLATFORM_OWNED_FILE_H_

#include <string>
#include <vector>

#include "platform/file_system.h"

namespace orvane::platform {

// An open file and the file system it came from, closed when the object goes. The result of
// that close is ignored, since it happens only when a step has failed already or for a file
// that was only read. A file that was written is closed by Close(), whose result the caller
// must look at.
class OwnedFile {
 public:
  OwnedFile() = default;
  // Takes charge of `file`, just opened through `fileSystem`.
  OwnedFile(FileSystem& fileSystem, FileHandle file) : fs_(&fileSystem), file_(file) {}
  ~OwnedFile() { reset(); }
  OwnedFile(const OwnedFile&) = delete;
  OwnedFile& operator=(const OwnedFile&) = delete;
  OwnedFile(OwnedFile&& other) noexcept;
  OwnedFile& operator=(OwnedFile&& other) noexcept;

  bool valid() const { return file_.valid(); }
  FileHandle get() const { return file_; }

  // Closes the file and tells how that went; the handle is spent either way, as the host's
  // close spends it. Nothing open: success.
  [[nodiscard]] SysResult Close();
  // Closes the file now, as going would.
  void reset();
  // Hands the file over to the caller, who closes it from now on.
  FileHandle release();

 private:
  FileSystem* fs_ = nullptr;
  FileHandle file_;
};

// Opens `path` for reading as FileSystem::OpenForReading does, into `*file`.
SysResult OpenForReading(FileSystem& fileSystem, const std::string& path, OwnedFile* file);

// A removal that failed where nobody was left to hear of it (see TemporaryOutput).
struct FailedRemoval {
  std::string path;
  int error = 0;  // The host's reason.
};

// A file that this run made under a name: unless Keep() is called, the name is removed when
// the output goes or is discarded, after its file, if still open, is closed. Keep() is also
// how the run gives up a name that no longer holds what it made there, because the file was
// moved to another name.
class TemporaryOutput {
 public:
  // A removal that fails when the output goes is added to `*failures`, where given, since no
  // caller is left to look at its result.
  explicit TemporaryOutput(FileSystem& fileSystem, std::vector<FailedRemoval>* failures = nullptr)
      : fs_(fileSystem), failures_(failures) {}
  ~TemporaryOutput();
  TemporaryOutput(const TemporaryOutput&) = delete;
  TemporaryOutput& operator=(const TemporaryOutput&) = delete;

  // Each of these first discards what the output held (as going would), then takes charge of
  // what it makes or is given.
  //
  // Creates a file under a fresh temporary name (FileSystem::CreateTemporary).
  [[nodiscard]] SysResult CreateTemporary(const std::string& directoryPart);
  // Creates the new file `path` (FileSystem::CreateNew).
  [[nodiscard]] SysResult CreateNew(const std::string& path);
  // The name `path`, which this run gave a file some other way (a second name), without an
  // open file.
  void HoldName(const std::string& path);

  // True while there is a name to remove.
  bool holdsName() const { return !path_.empty() && !kept_; }
  // The name; it stays readable after Keep().
  const std::string& path() const { return path_; }
  FileHandle handle() const { return file_.get(); }
  OwnedFile& file() { return file_; }

  // The name stays. An open file is still closed when the output goes.
  void Keep() { kept_ = true; }
  // Closes the file, if open, without looking at the close, and removes the name unless it
  // was kept; afterwards the output holds nothing. Tells how the removal went; nothing to
  // remove is success.
  [[nodiscard]] SysResult Discard();

 private:
  // Discard, with a failed removal added to failures_.
  void DiscardRecording();

  FileSystem& fs_;
  std::vector<FailedRemoval>* failures_;
  OwnedFile file_;
  std::string path_;
  bool kept_ = false;
};

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_OWNED_FILE_H_
