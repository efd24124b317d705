// Mounts and unmounts the file systems that tests run the tool on.
#include "support/host_mounts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace orvane::testing {

namespace {

// What exec would start: a regular file that this process may execute (a directory may be
// searchable, and so "executable", too).
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool HaveProgram(const char* name) {
  const std::string program = name;
  if (program.empty()) return false;
  // A name with a slash is a path of its own, as the shell takes it.
  if (program.find('/') != std::string::npos) return IsExecutableFile(program);
  // Without PATH, the host's default search path, which execvp and the shell use then.
  std::string search;
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    search = path;
  } else {
    search.resize(::confstr(_CS_PATH, nullptr, 0));
    if (!search.empty()) {
      ::confstr(_CS_PATH, search.data(), search.size());
      search.pop_back();
    }
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = search.find(':', start);
    std::string directory = search.substr(start, end == std::string::npos ? end : end - start);
    // An empty entry stands for the working directory.
    if (directory.empty()) directory = ".";
    if (IsExecutableFile(directory + "/" + program)) return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

void SkipPart(const std::string& why) {
  // GTEST_SKIP returns from this function only: the skip is recorded, and the test goes on.
  GTEST_SKIP() << why;
}

MountedImage::MountedImage(const std::string& kind, const ScratchDirectory& scratch, int megabytes)
    : image_(scratch.PathOf(kind + ".img")), mountPoint_(scratch.PathOf(kind)) {
  scratch.MakeDirectory(kind);
  if (::geteuid() != 0) {
    why_ = "mounting needs root";
    return;
  }
  const std::string size = std::to_string(megabytes) + "M";
  const std::string makeImage = "truncate -s " + size + " '" + image_ + "'";
  std::string command;
  if (kind == "tmpfs") {
    command = "mount -t tmpfs -o size=" + size + " tmpfs '" + mountPoint_ + "'";
  } else if (kind == "exfat") {
    if (!HaveProgram("mkfs.exfat") || !HaveProgram("mount.exfat-fuse") || !HaveProgram("losetup")) {
      why_ = "needs exfatprogs and exfat-fuse";
      return;
    }
    command = makeImage + " && mkfs.exfat '" + image_ +
              "' >/dev/null && device=$(losetup -f --show '" + image_ +
              "') && echo \"$device\" > '" + image_ + ".loop' && mount.exfat-fuse \"$device\" '" +
              mountPoint_ + "' >/dev/null 2>&1";
  } else if (kind == "ext4" || kind == "ext4-4k-sectors") {
    if (!HaveProgram("mkfs.ext4") || !HaveProgram("losetup")) {
      why_ = "needs e2fsprogs and losetup";
      return;
    }
    // A disk of 4 KiB sectors takes no direct write of less; its file system's blocks must be
    // at least that large.
    const bool large = kind == "ext4-4k-sectors";
    command = makeImage + " && mkfs.ext4 -q " + (large ? "-b 4096 '" : "'") + image_ +
              "' && device=$(losetup -f --show " + (large ? "--sector-size 4096 '" : "'") + image_ +
              "') && echo \"$device\" > '" + image_ + ".loop' && mount -t ext4 \"$device\" '" +
              mountPoint_ + "'";
  } else {
    if (!HaveProgram("mkfs.vfat") || !HaveProgram("fusefat")) {
      why_ = "needs dosfstools and fusefat";
      return;
    }
    command = makeImage + " && mkfs.vfat -F 32 '" + image_ + "' >/dev/null && fusefat -o rw+ '" +
              image_ + "' '" + mountPoint_ + "' >/dev/null 2>&1";
  }
  if (std::system(command.c_str()) != 0) {
    why_ = "cannot mount a " + kind + " file system here";
    Unmount();
    return;
  }
  mounted_ = true;
}

void MountedImage::Unmount() {
  const std::string command = "umount '" + mountPoint_ + "' 2>/dev/null; if [ -f '" + image_ +
                              ".loop' ]; then losetup -d \"$(cat '" + image_ +
                              ".loop')\"; rm -f '" + image_ + ".loop'; fi";
  (void)std::system(command.c_str());
  mounted_ = false;
}

bool MountedForTest(const MountedImage& image) {
  if (image.mounted()) return true;
  const char* ci = std::getenv("CI");
  if (::geteuid() == 0 && ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << "CI runs as root with the packages installed, yet: " << image.why();
  } else {
    SkipPart(image.why());
  }
  return false;
}

}  // namespace orvane::testing
