// File systems of other kinds mounted for a test (FUSE images, a tmpfs), and what the host offers
// for such tests.
#ifndef ORVANE_TESTS_SUPPORT_HOST_MOUNTS_H_
#define ORVANE_TESTS_SUPPORT_HOST_MOUNTS_H_

#include <string>

#include "support/scratch_directory.h"

namespace orvane::testing {

// strace runs the tool under ptrace, where a sanitizer's leak check cannot work and fails
// the run: tests that use it are for the plain build.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kStraceWorks = false;
#else
inline constexpr bool kStraceWorks = true;
#endif

// Whether `name` would start a program: an executable regular file in a directory of PATH (or
// at `name` itself when it holds a slash), looked up without a shell.
bool HaveProgram(const char* name);

// Reports the running test as skipped, with `why`, and lets it go on with the cases it can
// still check: a test that left a case unchecked must not show as passed.
void SkipPart(const std::string& why);

// A file system mounted on a new directory `kind` of `scratch` for as long as this lives,
// when the tests run as root on a machine that has the tools; otherwise `mounted()` is false
// and says why. Kinds: "exfat" (exfat-fuse), "fat32" (fusefat), "tmpfs", "ext4" (a disk that
// takes direct writes), "ext4-4k-sectors" (the same on a disk of 4 KiB sectors); `megabytes`
// large.
class MountedImage {
 public:
  MountedImage(const std::string& kind, const ScratchDirectory& scratch, int megabytes = 64);
  ~MountedImage() { Unmount(); }
  MountedImage(const MountedImage&) = delete;
  MountedImage& operator=(const MountedImage&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return mountPoint_; }

 private:
  void Unmount();

  std::string image_;
  std::string mountPoint_;
  bool mounted_ = false;
  std::string why_;
};

// True when `image` is mounted. Otherwise it reports the test as skipped, with the reason,
// and is false; where the tests run as root with CI set (as `.ci/run` does, with every package
// installed), a file system that cannot be mounted fails the test instead.
bool MountedForTest(const MountedImage& image);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_HOST_MOUNTS_H_
