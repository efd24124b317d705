// Mounts and unmounts the views of a directory that tests run the tool through.
#include "support/view_mounts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/host_mounts.h"
#include "support/run_tool.h"

namespace orvane::testing {
namespace {

constexpr auto kDeadline = std::chrono::seconds(20);

// True when /proc/self/mountinfo lists a mount at `path` (no spaces in the paths here).
bool MountedAt(const std::string& path) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    if (fields >> id >> parent >> device >> root >> point && point == path) return true;
  }
  return false;
}

// Starts `command` under sh in a child of its own, standard streams on the null device.
long StartDaemon(const std::string& command) {
  const pid_t child = ::fork();
  if (child != 0) return child;
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0 || ::dup2(null, 2) < 0) ::_exit(127);
  ::setpgid(0, 0);
  ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

}  // namespace

const char* KindName(MountedView::Kind kind) {
  switch (kind) {
    case MountedView::Kind::kBind:
      return "bind mount";
    case MountedView::Kind::kBindfs:
      return "bindfs";
    case MountedView::Kind::kSshfs:
      return "sshfs";
    case MountedView::Kind::kOverlay:
      return "overlay";
    case MountedView::Kind::kGocryptfs:
      return "gocryptfs";
  }
  return "?";
}

MountedView::MountedView(Kind kind, const std::string& source, const std::string& mountPoint,
                         bool underEmulatorToo)
    : mountPoint_(mountPoint) {
  if (!RunsNatively() && !underEmulatorToo) {
    why_ = "mounts are not tried under an emulator";
    return;
  }
  if (::geteuid() != 0) {
    why_ = "mounting needs root";
    return;
  }
  const char* program = kind == Kind::kBind        ? "mount"
                        : kind == Kind::kBindfs    ? "bindfs"
                        : kind == Kind::kSshfs     ? "sshfs"
                        : kind == Kind::kGocryptfs ? "gocryptfs"
                                                   : "mount";
  const std::string sftpServer = "/usr/lib/openssh/sftp-server";
  if (!HaveProgram(program) || (kind == Kind::kSshfs && !HaveProgram(sftpServer.c_str()))) {
    why_ =
        std::string("needs ") + (kind == Kind::kSshfs ? "sshfs and openssh-sftp-server" : program);
    return;
  }
  if (::mkdir(mountPoint_.c_str(), 0755) != 0) {
    why_ = "cannot make the mount point";
    return;
  }
  std::string command;
  switch (kind) {
    case Kind::kBind:
      command = "mount --bind '" + source + "' '" + mountPoint_ + "'";
      break;
    case Kind::kOverlay:
      if (::mkdir((mountPoint_ + ".lower").c_str(), 0755) != 0 ||
          ::mkdir((mountPoint_ + ".work").c_str(), 0755) != 0) {
        why_ = "cannot make the overlay's directories";
        return;
      }
      command = "mount -t overlay overlay -o 'lowerdir=" + mountPoint_ +
                ".lower,upperdir=" + source + ",workdir=" + mountPoint_ + ".work' '" + mountPoint_ +
                "'";
      break;
    case Kind::kBindfs:
      daemon_ = StartDaemon("exec bindfs -f '" + source + "' '" + mountPoint_ + "'");
      break;
    case Kind::kGocryptfs: {
      // A password that the test gives on every mount; a quick key derivation, since nothing
      // here is secret.
      const std::string password = "-extpass 'echo orvane'";
      struct stat config {};
      if (::stat((source + "/gocryptfs.conf").c_str(), &config) != 0 &&
          std::system(
              ("gocryptfs -init -q " + password + " -scryptn 10 '" + source + "' >/dev/null 2>&1")
                  .c_str()) != 0) {
        why_ = "cannot make an encrypted directory";
        return;
      }
      daemon_ = StartDaemon("exec gocryptfs -f -q " + password + " '" + source + "' '" +
                            mountPoint_ + "'");
      break;
    }
    case Kind::kSshfs:
      // The server speaks SFTP on its standard streams, which a FIFO and a pipe join to
      // sshfs's in passive mode.
      daemon_ = StartDaemon("fifo='" + mountPoint_ + ".fifo'; mkfifo \"$fifo\" && " + sftpServer +
                            " < \"$fifo\" | sshfs -f -o passive ':" + source + "' '" + mountPoint_ +
                            "' > \"$fifo\"");
      break;
  }
  if (!command.empty()) {
    if (std::system((command + " 2>/dev/null").c_str()) != 0) {
      why_ = std::string("cannot mount a ") + KindName(kind) + " here";
      return;
    }
    mounted_ = true;
    return;
  }
  if (daemon_ < 0) {
    why_ = "cannot start the daemon";
    return;
  }
  const auto giveUp = std::chrono::steady_clock::now() + kDeadline;
  while (!MountedAt(mountPoint_)) {
    int status = 0;
    if (::waitpid(static_cast<pid_t>(daemon_), &status, WNOHANG) != 0 ||
        std::chrono::steady_clock::now() > giveUp) {
      why_ = std::string("the ") + KindName(kind) + " daemon did not mount within 20 s";
      Unmount();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  mounted_ = true;
}

MountedView::~MountedView() { Unmount(); }

void MountedView::Unmount() {
  if (MountedAt(mountPoint_)) {
    (void)std::system(
        ("umount '" + mountPoint_ + "' 2>/dev/null || umount -l '" + mountPoint_ + "' 2>/dev/null")
            .c_str());
  }
  mounted_ = false;
  if (daemon_ < 0) return;
  // The daemon ends with its mount. One that has not ended a while after is asked to
  // (gocryptfs, unmounted just after it mounted, sometimes stays), and is killed, with all
  // it started, at the deadline.
  const auto started = std::chrono::steady_clock::now();
  const auto giveUp = started + kDeadline;
  bool asked = false;
  int status = 0;
  while (::waitpid(static_cast<pid_t>(daemon_), &status, WNOHANG) == 0) {
    if (!asked && std::chrono::steady_clock::now() > started + std::chrono::seconds(2)) {
      ::kill(-static_cast<pid_t>(daemon_), SIGTERM);
      asked = true;
    }
    if (std::chrono::steady_clock::now() > giveUp) {
      ::kill(-static_cast<pid_t>(daemon_), SIGKILL);
      (void)::waitpid(static_cast<pid_t>(daemon_), &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  daemon_ = -1;
}

}  // namespace orvane::testing
