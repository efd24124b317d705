// FUSE views of files that lie elsewhere, laid out in a test's scratch directory: sshfs to this
// machine and gocryptfs, mounted as the other views are (support/view_mounts.h).
#ifndef ORVANE_TESTS_SUPPORT_FUSE_VIEWS_H_
#define ORVANE_TESTS_SUPPORT_FUSE_VIEWS_H_

#include <optional>
#include <string>

#include "support/scratch_directory.h"
#include "support/view_mounts.h"

namespace orvane::testing {

// A view mounted on the new directory `view` of `scratch` for as long as this lives; otherwise
// `mounted()` is false and says why. Kinds: "sshfs" (the server's files are the directory
// `server` of `scratch`), "gocryptfs" (the encrypted files are in `cipher`).
class FuseView {
 public:
  FuseView(const std::string& kind, const ScratchDirectory& scratch);

  bool mounted() const { return mount_ && mount_->mounted(); }
  const std::string& why() const { return mount_ ? mount_->why() : why_; }
  // Where the view is mounted.
  const std::string& path() const { return view_; }
  // sshfs: the server's own path of the view's files; empty for gocryptfs, whose files are
  // not readable beneath the view.
  const std::string& serverPath() const { return server_; }

 private:
  std::string view_;
  std::string server_;
  std::string why_;
  std::optional<MountedView> mount_;
};

// True when `view` is mounted. Otherwise it reports the test as skipped, with the reason, and
// is false; where the tests run as root with CI set, a view that cannot be mounted fails the
// test instead, as MountedForTest does.
bool MountedForTest(const FuseView& view);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_FUSE_VIEWS_H_
