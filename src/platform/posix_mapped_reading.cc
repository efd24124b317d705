// Mapped windows of the data file, and the SIGBUS handler that keeps a page gone from under one
// from ending the process.
#include "platform/posix_mapped_reading.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace orvane::platform {
namespace {

// The live window, as the handler sees it: its first and one-past-last address (0 and 0 when
// there is none) and the file offset it starts at. Only the main thread maps and unmaps.
std::atomic<std::uintptr_t> liveBegin{0};
std::atomic<std::uintptr_t> liveEnd{0};
std::uint64_t liveOffset = 0;
std::size_t livePage = 0;
// The file's modification and change times when the live window was mapped, and whether they
// could be had: a fault beneath a window of a file whose times have moved since is a change,
// even where its size is back to what the run found.
struct timespec liveModified {};
struct timespec liveChanged {};
bool liveTimesKnown = false;
// Where in the live window the first load that found no page was (the start of its page), and
// whether there was one.
std::atomic<std::uintptr_t> faultInWindow{0};
volatile sig_atomic_t faulted = 0;
// SIGBUS's action before the window was mapped: what any SIGBUS that is not the window's gets.
struct sigaction previousAction;

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free,
              "the SIGBUS handler reads the live window without a lock");

// A load from a page of a file mapping that the file no longer reaches raises SIGBUS at the
// load, and the load is made again when the handler returns. Where the page lies in the live
// window, a private page of zeros is mapped over it, so that the load then reads zeros, and the
// fault is noted for the reader, who fails the run before anything made from those zeros can
// stand. mmap is async-signal-safe in practice on every C library this builds with: a bare
// system call that takes no lock. Any other SIGBUS, a fault of the process's own or one that
// another process sent, gets the action it had before, so that it ends the process as it
// would have without this handler: a real fault is never hidden.
extern "C" void OnBusError(int signalNumber, siginfo_t* info, void*) {
  const int savedErrno = errno;
  const std::uintptr_t begin = liveBegin.load(std::memory_order_acquire);
  const std::uintptr_t end = liveEnd.load(std::memory_order_acquire);
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  // A signal sent by a process (si_code SI_USER, SI_QUEUE, ... all at most 0) tells no address.
  const bool fromLoad = info->si_code > 0;
  if (fromLoad && begin != 0 && address >= begin && address < end) {
    const std::uintptr_t intoPage = (address - begin) % livePage;
    unsigned char* page = static_cast<unsigned char*>(info->si_addr) - intoPage;
    void* zeros = ::mmap(page, livePage, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros != MAP_FAILED) {
      if (faulted == 0) {
        faultInWindow.store(address - intoPage - begin, std::memory_order_relaxed);
        faulted = 1;
      }
      errno = savedErrno;
      return;
    }
  }
  (void)::sigaction(signalNumber, &previousAction, nullptr);
  // A fault of a load comes again when this returns; a sent signal must be sent again. It
  // waits until this handler returns, as the signal being handled is blocked until then.
  if (!fromLoad) (void)::raise(signalNumber);
  errno = savedErrno;
}

std::size_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

#if defined(__linux__)
// The kernel's cachestat(2) (Linux 6.5), which the C library does not wrap yet. Its number is
// one of those that every architecture shares.
constexpr long kCachestatCall = 451;
struct CachestatRange {
  std::uint64_t offset;
  std::uint64_t length;
};
struct Cachestat {
  std::uint64_t cached;
  std::uint64_t dirty;
  std::uint64_t writeback;
  std::uint64_t evicted;
  std::uint64_t recentlyEvicted;
};
#endif

// Where the kernel has no cachestat, mincore tells the same of a mapping, a window at a time.
// For a file this process may not write and does not own it tells nothing of the cache, only
// of its own pages, and the answer is then no: the file is read.
bool AllCachedByMincore(int fd, std::uint64_t size, std::size_t window) {
  const std::size_t page = PageSize();
  std::vector<unsigned char> pages(window / page + 1);
  for (std::uint64_t offset = 0; offset < size; offset += window) {
    const std::uint64_t left = size - offset;
    const std::size_t length = left < window ? static_cast<std::size_t>(left) : window;
    void* at = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
    if (at == MAP_FAILED) return false;
    const bool told = ::mincore(at, length, pages.data()) == 0;
    (void)::munmap(at, length);
    if (!told) return false;
    const std::size_t count = (length + page - 1) / page;
    for (std::size_t i = 0; i < count; ++i) {
      if ((pages[i] & 1U) == 0) return false;
    }
  }
  return true;
}

}  // namespace

bool SigbusBlocked() {
  sigset_t current;
  sigemptyset(&current);
  // A mask that cannot be read is taken as blocking: the file is then only read.
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &current) != 0) return true;
  return sigismember(&current, SIGBUS) == 1;
}

bool AllCached(int fd, std::uint64_t size, std::size_t window) {
  if (size == 0) return false;
#if defined(__linux__)
  CachestatRange range{0, size};
  Cachestat stat{};
  if (::syscall(kCachestatCall, fd, &range, &stat, 0U) == 0) {
    const std::uint64_t page = PageSize();
    return stat.cached >= (size + page - 1) / page;
  }
  if (errno != ENOSYS) return false;
#endif
  return AllCachedByMincore(fd, size, window);
}

SysResult MapGuardedWindow(int fd, std::uint64_t offset, std::size_t size,
                           const unsigned char** data) {
  if (liveBegin.load(std::memory_order_relaxed) != 0) return SysResult::Failure(EBUSY);
  if (size == 0) return SysResult::Failure(EINVAL);
  const std::size_t page = PageSize();
  if (offset % page != 0) return SysResult::Failure(EINVAL);
  int flags = MAP_SHARED;
#if defined(MAP_POPULATE)
  // The pages are in the cache (AllCached): filling the window's page table at once costs less
  // than a fault for every few pages of it.
  flags |= MAP_POPULATE;
#endif
  void* at = ::mmap(nullptr, size, PROT_READ, flags, fd, static_cast<off_t>(offset));
  if (at == MAP_FAILED) return SysResult::Failure(errno);
  (void)::madvise(at, size, MADV_SEQUENTIAL);

  // The handler knows the window before it is installed, and is installed before the first
  // load from the window.
  faulted = 0;
  faultInWindow.store(0, std::memory_order_relaxed);
  liveOffset = offset;
  livePage = page;
  struct stat mapped {};
  liveTimesKnown = ::fstat(fd, &mapped) == 0;
  liveModified = mapped.st_mtim;
  liveChanged = mapped.st_ctim;
  const auto begin = reinterpret_cast<std::uintptr_t>(at);
  liveEnd.store(begin + size, std::memory_order_release);
  liveBegin.store(begin, std::memory_order_release);
  struct sigaction action {};
  action.sa_sigaction = OnBusError;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  if (::sigaction(SIGBUS, &action, &previousAction) != 0) {
    const int error = errno;
    liveBegin.store(0, std::memory_order_release);
    liveEnd.store(0, std::memory_order_release);
    (void)::munmap(at, size);
    return SysResult::Failure(error);
  }
  *data = static_cast<const unsigned char*>(at);
  return SysResult::Ok();
}

MappedLoads CheckGuardedLoads(int fd, std::uint64_t size) {
  if (faulted == 0) return MappedLoads::kSound;
  const std::uint64_t pageStart = liveOffset + faultInWindow.load(std::memory_order_relaxed);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return MappedLoads::kUnreadable;
  const auto now = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // A page that the file reaches no longer was cut off it; a file of another size than the run
  // found was changed whatever the fault was; so was one whose times moved since the window
  // was mapped (cut, then written back to its size: the run's own steps change neither time
  // while it reads). Only a page the unchanged file still holds is one that the host failed
  // to read.
  if (now != size || pageStart >= now) return MappedLoads::kFileChanged;
  const auto same = [](const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
  };
  if (liveTimesKnown && !(same(st.st_mtim, liveModified) && same(st.st_ctim, liveChanged))) {
    return MappedLoads::kFileChanged;
  }
  return MappedLoads::kUnreadable;
}

void UnmapGuardedWindow(const unsigned char* data, std::size_t size) {
  if (data == nullptr) return;
  // The handler lets go of the window before the window goes, so that a SIGBUS at an address
  // the window no longer covers is never taken for one of its own.
  (void)::sigaction(SIGBUS, &previousAction, nullptr);
  liveBegin.store(0, std::memory_order_release);
  liveEnd.store(0, std::memory_order_release);
  (void)::munmap(const_cast<unsigned char*>(data), size);
}

}  // namespace orvane::platform
