// Background writes on a POSIX host: worker threads that never see a signal.
#include "platform/background_writes.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/signals.h"

namespace orvane::platform {
namespace {

constexpr std::size_t kWorkerStack = std::size_t{256} << 10;

}  // namespace

struct BackgroundWrites::State {
  struct Job {
    std::size_t slot;
    std::uint64_t offset;
    const unsigned char* data;
    std::size_t size;
    std::size_t needed;
  };

  State(FileSystem& fs, FileHandle f, std::size_t slots)
      : fileSystem(fs), file(f), busy(slots, false) {}

  // What one worker does: the next write, until it is told to end.
  void Work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      jobAdded.wait(lock, [&] { return ending || !jobs.empty(); });
      if (jobs.empty()) return;
      const Job job = jobs.front();
      jobs.pop_front();
      // After a failure the file is given up: what is still queued need not be written.
      int error = failure;
      if (error == 0) {
        lock.unlock();
        error = WriteAll(job);
        lock.lock();
      }
      if (error != 0 && failure == 0) failure = error;
      busy[job.slot] = false;
      jobDone.notify_all();
    }
  }

  int WriteAll(const Job& job) const {
    const SysResult r =
        WriteAllAt(fileSystem, file, job.offset, job.data, job.size, job.needed, alignment);
    return r.ok() ? 0 : r.error();
  }

  // Waits, in steps short enough that an interrupt is acted on at once, until `done` holds.
  template <typename Done>
  SysResult WaitUntil(Done done) {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (failure != 0) return SysResult::Failure(failure);
      if (done()) return SysResult::Ok();
      if (PendingInterrupt() != 0) return SysResult::Failure(EINTR);
      jobDone.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  static void* Run(void* state) {
    static_cast<State*>(state)->Work();
    return nullptr;
  }

  FileSystem& fileSystem;
  FileHandle file;
  std::size_t alignment = 1;
  std::mutex mutex;
  std::condition_variable jobAdded;
  std::condition_variable jobDone;
  std::deque<Job> jobs;
  std::vector<bool> busy;
  int failure = 0;
  bool ending = false;
  std::vector<pthread_t> workers;
};

BackgroundWrites::BackgroundWrites(FileSystem& fileSystem, FileHandle file, std::size_t slots)
    : state_(std::make_unique<State>(fileSystem, file, slots)) {}

BackgroundWrites::~BackgroundWrites() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ending = true;
  }
  state_->jobAdded.notify_all();
  // Every write handed over is made (or passed over after a failure) before the workers end,
  // so that nothing writes to the file once its owner goes on to close or remove it.
  for (pthread_t worker : state_->workers) (void)::pthread_join(worker, nullptr);
}

SysResult BackgroundWrites::Start(std::size_t workers, std::size_t alignment) {
  state_->alignment = alignment == 0 ? 1 : alignment;
  // A new thread starts with its creator's signal mask: every signal blocked while the
  // workers are made, then the caller's own mask again.
  sigset_t all;
  sigset_t before;
  ::sigfillset(&all);
  if (int error = ::pthread_sigmask(SIG_SETMASK, &all, &before); error != 0) {
    return SysResult::Failure(error);
  }
  // A worker only calls the host's write: a small stack, not the 8 MiB of address space a
  // thread gets by default, which a tight limit on it might not leave.
  pthread_attr_t attributes;
  int error = ::pthread_attr_init(&attributes);
  if (error == 0) {
    const std::size_t stack = std::max(kWorkerStack, static_cast<std::size_t>(PTHREAD_STACK_MIN));
    error = ::pthread_attr_setstacksize(&attributes, stack);
  }
  for (std::size_t i = 0; i < workers && error == 0; ++i) {
    pthread_t worker;
    error = ::pthread_create(&worker, &attributes, &State::Run, state_.get());
    if (error == 0) state_->workers.push_back(worker);
  }
  (void)::pthread_attr_destroy(&attributes);
  (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (error != 0) return SysResult::Failure(error);
  return SysResult::Ok();
}

void BackgroundWrites::Submit(std::size_t slot, std::uint64_t offset, const unsigned char* data,
                              std::size_t size, std::size_t needed) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->busy[slot] = true;
    state_->jobs.push_back(State::Job{slot, offset, data, size, needed});
  }
  state_->jobAdded.notify_one();
}

SysResult BackgroundWrites::WaitForSlot(std::size_t slot) {
  return state_->WaitUntil([&] { return !state_->busy[slot]; });
}

SysResult BackgroundWrites::WaitForAll() {
  return state_->WaitUntil([&] {
    for (bool b : state_->busy) {
      if (b) return false;
    }
    return true;
  });
}

}  // namespace orvane::platform
