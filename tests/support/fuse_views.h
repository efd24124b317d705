// FUSE views of files that lie elsewhere, mounted for a test: sshfs to this machine (sftp-server
// started directly through a stand-in for ssh, no sshd, no network) and gocryptfs.
#ifndef ORVANE_TESTS_SUPPORT_FUSE_VIEWS_H_
#define ORVANE_TESTS_SUPPORT_FUSE_VIEWS_H_

#include <string>

#include "support/scratch_directory.h"

namespace orvane::testing {

// A view mounted on the new directory `view` of `scratch` for as long as this lives; otherwise
// `mounted()` is false and says why. Kinds: "sshfs" (the server's files are the directory
// `server` of `scratch`), "gocryptfs" (the encrypted files are in `cipher`, the password in a
// file). Every daemon's output goes to /dev/null, and none reads a terminal.
class FuseView {
 public:
  FuseView(const std::string& kind, const ScratchDirectory& scratch);
  ~FuseView() { Unmount(); }
  FuseView(const FuseView&) = delete;
  FuseView& operator=(const FuseView&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  // Where the view is mounted.
  const std::string& path() const { return view_; }
  // sshfs: the server's own path of the view's files; empty for gocryptfs, whose files are
  // not readable beneath the view.
  const std::string& serverPath() const { return server_; }

 private:
  void Unmount();

  std::string view_;
  std::string server_;
  bool mounted_ = false;
  std::string why_;
};

// True when `view` is mounted. Otherwise it reports the test as skipped, with the reason, and
// is false; where the tests run as root with CI set, a view that cannot be mounted fails the
// test instead, as MountedForTest does.
bool MountedForTest(const FuseView& view);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_FUSE_VIEWS_H_
