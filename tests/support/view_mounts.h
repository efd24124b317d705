// Other views of a directory, mounted for a test: a bind mount, bindfs (FUSE over the directory),
// sshfs to this machine through sftp-server started directly (no sshd, no network), an overlay
// whose upper layer is the directory, and gocryptfs, whose directory is the encrypted one (made
// on the first mount; a second mount of it is a second view of the same files).
#ifndef ORVANE_TESTS_SUPPORT_VIEW_MOUNTS_H_
#define ORVANE_TESTS_SUPPORT_VIEW_MOUNTS_H_

#include <string>

namespace orvane::testing {

// The view of `source` at the new directory `mountPoint`, for as long as this lives, when the
// tests run natively as root with the programs installed; otherwise `mounted()` is false and
// `why()` says why. A FUSE daemon is this process's child, its output on the null device,
// and is waited for (at most 20 s, then killed) when the view goes. With `underEmulatorToo`
// the view is mounted where the tool runs under an emulator as well: the daemons are the
// host's own programs either way, for tests that hold nothing of the tool's calls.
class MountedView {
 public:
  enum class Kind { kBind, kBindfs, kSshfs, kOverlay, kGocryptfs };
  MountedView(Kind kind, const std::string& source, const std::string& mountPoint,
              bool underEmulatorToo = false);
  ~MountedView();
  MountedView(const MountedView&) = delete;
  MountedView& operator=(const MountedView&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::string& path() const { return mountPoint_; }

 private:
  void Unmount();

  std::string mountPoint_;
  bool mounted_ = false;
  std::string why_;
  long daemon_ = -1;  // The FUSE daemon's process (with sshfs, the shell over it and the server).
};

// A name for each kind, for tests' traces.
const char* KindName(MountedView::Kind kind);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_VIEW_MOUNTS_H_
