// Closing an owned file and taking back a temporary output's name.
#include "platform/owned_file.h"

#include <utility>

namespace orvane::platform {

OwnedFile::OwnedFile(OwnedFile&& other) noexcept : fs_(other.fs_), file_(other.release()) {}

OwnedFile& OwnedFile::operator=(OwnedFile&& other) noexcept {
  if (this != &other) {
    reset();
    fs_ = other.fs_;
    file_ = other.release();
  }
  return *this;
}

SysResult OwnedFile::Close() {
  if (!file_.valid()) return SysResult::Ok();
  // The handle is spent before the host is asked, so that a failed close is never retried.
  const FileHandle closing = release();
  return fs_->Close(closing);
}

void OwnedFile::reset() { (void)Close(); }

FileHandle OwnedFile::release() {
  const FileHandle file = file_;
  file_ = FileHandle{};
  return file;
}

SysResult OpenForReading(FileSystem& fileSystem, const std::string& path, OwnedFile* file) {
  FileHandle opened;
  const SysResult r = fileSystem.OpenForReading(path, &opened);
  if (r.ok()) *file = OwnedFile(fileSystem, opened);
  return r;
}

TemporaryOutput::~TemporaryOutput() { DiscardRecording(); }

SysResult TemporaryOutput::CreateTemporary(const std::string& directoryPart) {
  DiscardRecording();
  std::string name;
  FileHandle created;
  const SysResult r = fs_.CreateTemporary(directoryPart, &name, &created);
  if (!r.ok()) return r;
  file_ = OwnedFile(fs_, created);
  path_ = std::move(name);
  return r;
}

SysResult TemporaryOutput::CreateNew(const std::string& path) {
  DiscardRecording();
  FileHandle created;
  const SysResult r = fs_.CreateNew(path, &created);
  if (!r.ok()) return r;
  file_ = OwnedFile(fs_, created);
  path_ = path;
  return r;
}

void TemporaryOutput::HoldName(const std::string& path) {
  DiscardRecording();
  path_ = path;
}

SysResult TemporaryOutput::Discard() {
  // The file goes before its name, so that the run never holds open a file that no name
  // leads to.
  file_.reset();
  const bool remove = holdsName();
  const std::string name = std::move(path_);
  path_.clear();
  kept_ = false;
  if (!remove) return SysResult::Ok();
  return fs_.Remove(name);
}

void TemporaryOutput::DiscardRecording() {
  const std::string name = path_;
  if (SysResult r = Discard(); !r.ok() && failures_ != nullptr) {
    failures_->push_back(FailedRemoval{name, r.error()});
  }
}

}  // namespace orvane::platform
