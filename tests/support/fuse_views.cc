// Mounts and unmounts sshfs and gocryptfs views for the tests of the real executable.
#include "support/fuse_views.h"

#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/host_mounts.h"

namespace orvane::testing {

namespace {

// Debian's sftp-server, which sshfs talks to over the stand-in's standard streams.
constexpr char kSftpServer[] = "/usr/lib/openssh/sftp-server";

}  // namespace

FuseView::FuseView(const std::string& kind, const ScratchDirectory& scratch)
    : view_(scratch.PathOf("view")) {
  scratch.MakeDirectory("view");
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    why_ = "needs /dev/fuse";
    return;
  }
  std::string command;
  // A mount that does not come within 20 s fails: no test waits for ever.
  if (kind == "sshfs") {
    if (!HaveProgram("sshfs") || !HaveProgram(kSftpServer)) {
      why_ = "needs sshfs and openssh-sftp-server";
      return;
    }
    scratch.MakeDirectory("server");
    server_ = scratch.PathOf("server");
    // sshfs starts its "ssh" with the host and the subsystem's name; the stand-in ignores both
    // and is the server itself.
    scratch.Write("ssh", std::string("#!/bin/sh\nexec ") + kSftpServer + "\n", 0755);
    command = "timeout 20 sshfs -o ssh_command='" + scratch.PathOf("ssh") +
              "' 'localhost:" + server_ + "' '" + view_ + "' </dev/null >/dev/null 2>&1";
  } else {
    if (!HaveProgram("gocryptfs")) {
      why_ = "needs gocryptfs";
      return;
    }
    scratch.MakeDirectory("cipher");
    scratch.Write("password", "a password of the test\n", 0600);
    const std::string options = " -q -passfile '" + scratch.PathOf("password") + "' ";
    // The cheapest key derivation gocryptfs takes: the test is of the view, not of the key.
    command = "timeout 20 gocryptfs -init -scryptn 10" + options + "'" + scratch.PathOf("cipher") +
              "' </dev/null >/dev/null 2>&1 && timeout 20 gocryptfs" + options + "'" +
              scratch.PathOf("cipher") + "' '" + view_ + "' </dev/null >/dev/null 2>&1";
  }
  if (std::system(command.c_str()) != 0) {
    why_ = "cannot mount a " + kind + " view here";
    Unmount();
    return;
  }
  mounted_ = true;
}

void FuseView::Unmount() {
  // The daemon ends with its mount; a lazy unmount lets go of a view that a failed test left
  // a file open in.
  const std::string command = "umount '" + view_ + "' 2>/dev/null || umount -l '" + view_ +
                              "' 2>/dev/null || fusermount3 -u -z '" + view_ + "' 2>/dev/null";
  if (mounted_) (void)std::system(command.c_str());
  mounted_ = false;
}

bool MountedForTest(const FuseView& view) {
  if (view.mounted()) return true;
  const char* ci = std::getenv("CI");
  if (::geteuid() == 0 && ci != nullptr && std::string(ci) == "true") {
    ADD_FAILURE() << "CI runs as root with the packages installed, yet: " << view.why();
  } else {
    SkipPart(view.why());
  }
  return false;
}

}  // namespace orvane::testing
