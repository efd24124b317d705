// The background writes' workers run with every signal blocked, and the caller keeps its own mask.
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/background_writes.h"
#include "support/faulty_file_system.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"

namespace orvane::platform {
namespace {

using SizedCall = testing::FaultyFileSystem::SizedCall;

long ThreadId() { return ::syscall(SYS_gettid); }

// The signals that thread `tid` of this process blocks, as a bit per signal (bit n-1 for
// signal n), from the SigBlk line of its status; false where it cannot be read.
bool BlockedSignals(long tid, std::uint64_t* blocked) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) != 0) continue;
    *blocked = std::stoull(line.substr(7), nullptr, 16);
    return true;
  }
  return false;
}

// The signals that a thread here can block at all, as this thread finds when it asks to block
// every one: not SIGKILL and SIGSTOP, nor those the C library keeps for itself (32 and 33 in
// glibc), nor, under qemu, the ones the emulator keeps (63 and 64).
std::vector<int> BlockableSignals() {
  static const std::vector<int> signals = [] {
    sigset_t all;
    sigset_t saved;
    sigset_t got;
    ::sigfillset(&all);
    std::vector<int> blockable;
    if (::pthread_sigmask(SIG_SETMASK, &all, &saved) != 0) return blockable;
    const bool read = ::pthread_sigmask(SIG_BLOCK, nullptr, &got) == 0;
    (void)::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    for (int s = 1; read && s <= SIGRTMAX; ++s) {
      if (::sigismember(&got, s) == 1) blockable.push_back(s);
    }
    return blockable;
  }();
  return signals;
}

// Holds every write at an offset until `expected` workers are in one at once, or the
// deadline passes: each of them is then past its start and inside the work it was made for.
class Gate {
 public:
  explicit Gate(std::size_t expected) : expected_(expected) {}

  void Arrive() {
    // The worker's own view of its mask, which an emulator keeps as the program set it.
    sigset_t own;
    const bool read = ::pthread_sigmask(SIG_BLOCK, nullptr, &own) == 0;
    std::unique_lock<std::mutex> lock(mutex_);
    tids_.insert(ThreadId());
    if (read) ownMasks_.push_back(own);
    changed_.notify_all();
    changed_.wait_until(lock, deadline_, [&] { return open_; });
  }
  // Waits until every expected worker is held; false at the deadline.
  bool AllHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_until(lock, deadline_, [&] { return tids_.size() >= expected_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  std::set<long> tids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tids_;
  }
  std::vector<sigset_t> ownMasks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ownMasks_;
  }

 private:
  const std::size_t expected_;
  const std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<long> tids_;
  std::vector<sigset_t> ownMasks_;
  bool open_ = false;
};

TEST(BackgroundWrites, WorkersStartWithEverySignalBlockedAndTheCallersMaskIsKept) {
  // Under an emulator, /proc shows the emulator's own masks, not the program's: there each
  // worker's own view of its mask is all there is to check.
  const bool procTells = testing::RunsNatively();
  ASSERT_GE(BlockableSignals().size(), 29u) << "this host lets a thread block too few signals";
  // The caller blocks SIGUSR2 alone, so that a worker that took its mask over shows.
  sigset_t callers;
  sigset_t before;
  ::sigemptyset(&callers);
  ::sigaddset(&callers, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &callers, &before), 0);

  constexpr std::size_t kWorkers = 3;
  testing::ScratchDirectory scratch;
  testing::FaultyFileSystem fs;
  Gate gate(kWorkers);
  fs.WatchSizes([&gate](SizedCall call, std::size_t) {
    if (call == SizedCall::kWriteAt) gate.Arrive();
  });
  FileSystem& host = HostFileSystem();
  std::string path;
  FileHandle file;
  ASSERT_TRUE(host.CreateTemporary(scratch.path() + "/", &path, &file).ok());
  const std::string data(kWorkers * 4096, 'w');
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  {
    BackgroundWrites writes(fs, file, kWorkers + 1);
    ASSERT_TRUE(writes.Start(kWorkers, 1).ok());
    // One write for each worker: a worker held in its write takes no other.
    for (std::size_t slot = 0; slot < kWorkers; ++slot) {
      writes.Submit(slot, slot * 4096, bytes + slot * 4096, 4096, 4096);
    }
    const bool held = gate.AllHeld();
    const std::set<long> workers = gate.tids();
    // Read while every worker is held in its write, long after the C library set it going (a
    // thread just made shows every signal blocked until then, whatever it gets afterwards).
    std::vector<std::uint64_t> masks;
    for (long tid : procTells ? workers : std::set<long>{}) {
      std::uint64_t blocked = 0;
      EXPECT_TRUE(BlockedSignals(tid, &blocked)) << "the status of thread " << tid;
      masks.push_back(blocked);
    }
    gate.Open();
    EXPECT_TRUE(writes.WaitForAll().ok());
    ASSERT_TRUE(held) << "only " << workers.size() << " of " << kWorkers
                      << " workers came to their writes within 20 s";
    EXPECT_EQ(workers.count(ThreadId()), 0u) << "the caller wrote itself";
    const std::vector<sigset_t> ownMasks = gate.ownMasks();
    EXPECT_EQ(ownMasks.size(), kWorkers);
    for (const sigset_t& own : ownMasks) {
      for (int s : BlockableSignals()) {
        EXPECT_EQ(::sigismember(&own, s), 1) << "a worker sees signal " << s << " unblocked";
      }
    }
    for (std::uint64_t blocked : masks) {
      for (int s : BlockableSignals()) {
        EXPECT_NE(blocked & (std::uint64_t{1} << (s - 1)), 0u)
            << "a worker does not block signal " << s << " (SigBlk " << std::hex << blocked << ")";
      }
    }
  }
  // The caller's own mask is as it was: SIGUSR2 alone.
  sigset_t now;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, nullptr, &now), 0);
  for (int s : BlockableSignals()) {
    EXPECT_EQ(::sigismember(&now, s), s == SIGUSR2 ? 1 : 0) << "signal " << s;
  }
  if (procTells) {
    std::uint64_t mine = 0;
    ASSERT_TRUE(BlockedSignals(ThreadId(), &mine));
    EXPECT_EQ(mine, std::uint64_t{1} << (SIGUSR2 - 1));
  }
  EXPECT_TRUE(host.Close(file).ok());
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
}

}  // namespace
}  // namespace orvane::platform
