// Lays out sshfs and gocryptfs views in a scratch directory for the tests of the real executable.
#include "support/fuse_views.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/host_mounts.h"

namespace orvane::testing {

// Picks the backing directory by kind and leaves the mounting to a MountedView held in an
// optional. An unknown kind keeps that optional empty, so mounted() is false and why() falls back
// to the reason set here, which MountedForTest reports.
FuseView::FuseView(const std::string& kind, const ScratchDirectory& scratch)
    : view_(scratch.PathOf("view")) {
  if (kind == "sshfs") {
    scratch.MakeDirectory("server");
    server_ = scratch.PathOf("server");
    mount_.emplace(MountedView::Kind::kSshfs, server_, view_, true);
  } else if (kind == "gocryptfs") {
    scratch.MakeDirectory("cipher");
    mount_.emplace(MountedView::Kind::kGocryptfs, scratch.PathOf("cipher"), view_, true);
  } else {
    why_ = "no such view: " + kind;
  }
}

bool MountedForTest(const FuseView& view) {
  if (view.mounted()) return true;
  const char* ci = std::getenv("CI");
  // Only the exact value "true" turns a skip into a failure: root with CI=1 still skips. The null
  // test must come before the std::string is built.
  if (::geteuid() == 0 && ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << "CI runs as root with the packages installed, yet: " << view.why();
  } else {
    SkipPart(view.why());
  }
  return false;
}

}  // namespace orvane::testing
