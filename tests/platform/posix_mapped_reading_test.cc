// Tests of the host's mapped windows of a file: their bytes, when they are offered, and the
// SIGBUS of a page gone beneath one, which reads zeros, while every other SIGBUS still ends the
// process.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "platform/file_system_kinds.h"
#include "support/in_child.h"
#include "support/run_tool.h"
#include "support/scratch_directory.h"

namespace orvane::platform {
namespace {

std::size_t Page() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Bytes that are never zero and differ from page to page.
std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(1 + (i * 13 + i / 4093) % 251);
  }
  return bytes;
}

class HostMappedReading : public ::testing::Test {
 protected:
  void SetUp() override {
    struct statfs fs {};
    ASSERT_EQ(::statfs(scratch_.path().c_str(), &fs), 0);
    type_ = static_cast<unsigned long>(fs.f_type);
    if (!KindOfFileSystem(type_).mapsSoundly) {
      GTEST_SKIP() << "the scratch directory lies on a kind of file system that is not mapped";
    }
  }
  void TearDown() override {
    if (fd_ >= 0) {
      EXPECT_EQ(::close(fd_), 0);
    }
  }

  // Writes `bytes` as the file, reads all of it into the cache and opens it for reading.
  void MakeCached(const std::string& bytes) {
    bytes_ = bytes;
    scratch_.Write("data", bytes);
    ASSERT_EQ(scratch_.Read("data"), bytes);
    fd_ = ::open(scratch_.PathOf("data").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
  }
  // Cuts the file to `size` bytes through a descriptor of its own, as another program would.
  void CutTo(std::size_t size) {
    const int other = ::open(scratch_.PathOf("data").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_EQ(::ftruncate(other, static_cast<off_t>(size)), 0);
    EXPECT_EQ(::close(other), 0);
  }
  FileHandle file() const { return FileHandle{fd_}; }

  FileSystem& fs_ = HostFileSystem();
  testing::ScratchDirectory scratch_;
  unsigned long type_ = 0;
  std::string bytes_;
  int fd_ = -1;
};

// qemu-user (7.2) makes a load that raised SIGBUS again after the handler returns, but never
// sees the page the handler mapped over it, nor the action it gave back: the load faults for
// ever, where a real kernel reads the zeros or ends the process. Under an emulator these tests
// cannot run.
#define SKIP_UNDER_AN_EMULATOR()                                                           \
  do {                                                                                     \
    if (!testing::RunsNatively()) {                                                        \
      GTEST_SKIP() << "under an emulator a load that raised SIGBUS faults again for ever"; \
    }                                                                                      \
  } while (false)

// A load that a test makes, so that the compiler cannot leave it out.
unsigned char Load(const unsigned char* at) {
  return *static_cast<const volatile unsigned char*>(at);
}

TEST_F(HostMappedReading, EveryWindowHoldsTheFilesBytes) {
  const std::size_t page = Page();
  MakeCached(Pattern(5 * page + 123));
  MappingPlan plan;
  ASSERT_TRUE(fs_.MappingOffered(file(), bytes_.size(), &plan));
  EXPECT_EQ(plan.alignment, page);
  EXPECT_EQ(plan.window % page, 0u);
  EXPECT_GE(plan.window, std::size_t{1} << 20);
  const struct {
    std::uint64_t offset;
    std::size_t size;
  } windows[] = {
      {0, bytes_.size()}, {2 * page, bytes_.size() - 2 * page}, {page, 2 * page}, {5 * page, 123}};
  for (const auto& w : windows) {
    SCOPED_TRACE(w.offset);
    const unsigned char* data = nullptr;
    ASSERT_TRUE(fs_.MapWindow(file(), w.offset, w.size, &data).ok());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), w.size),
              bytes_.substr(static_cast<std::size_t>(w.offset), w.size));
    EXPECT_EQ(fs_.CheckMappedLoads(file(), bytes_.size()), MappedLoads::kSound);
    // One window at a time.
    const unsigned char* second = nullptr;
    EXPECT_EQ(fs_.MapWindow(file(), 0, page, &second).error(), EBUSY);
    fs_.UnmapWindow(data, w.size);
  }
  // An offset off the pages is refused.
  const unsigned char* data = nullptr;
  EXPECT_EQ(fs_.MapWindow(file(), 1, page, &data).error(), EINVAL);
}

TEST_F(HostMappedReading, AFileNotAllInTheCacheIsNotOffered) {
  if (KindOfFileSystem(type_).heldInMemory) {
    GTEST_SKIP() << "a file held in memory cannot leave the cache";
  }
  const std::size_t page = Page();
  MakeCached(Pattern(64 * page));
  MappingPlan plan;
  ASSERT_TRUE(fs_.MappingOffered(file(), bytes_.size(), &plan));
  // Out of the cache: synced first, since dirty pages stay.
  ASSERT_EQ(::fdatasync(fd_), 0);
  ASSERT_EQ(::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED), 0);
  EXPECT_FALSE(fs_.MappingOffered(file(), bytes_.size(), &plan)) << "none of it cached";
  // Half of it back in the cache is not enough; the host reads no more than asked for.
  ASSERT_EQ(::posix_fadvise(fd_, 0, 0, POSIX_FADV_RANDOM), 0);
  std::string half(32 * page, '\0');
  ASSERT_EQ(::pread(fd_, &half[0], half.size(), 0), static_cast<ssize_t>(half.size()));
  EXPECT_FALSE(fs_.MappingOffered(file(), bytes_.size(), &plan)) << "half of it cached";
  // All of it is.
  std::string all(bytes_.size(), '\0');
  ASSERT_EQ(::pread(fd_, &all[0], all.size(), 0), static_cast<ssize_t>(all.size()));
  EXPECT_TRUE(fs_.MappingOffered(file(), bytes_.size(), &plan)) << "all of it cached";
}

// A process started with SIGBUS blocked (a parent's mask is inherited) would be ended by the
// kernel at the first load that finds no page, whatever its handler: it is offered no mapping.
TEST_F(HostMappedReading, AFileIsNotOfferedWhileSigbusIsBlocked) {
  MakeCached(Pattern(64 * Page()));
  MappingPlan plan;
  sigset_t bus;
  sigemptyset(&bus);
  sigaddset(&bus, SIGBUS);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &bus, &before), 0);
  const bool offeredWhileBlocked = fs_.MappingOffered(file(), bytes_.size(), &plan);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
  EXPECT_FALSE(offeredWhileBlocked);
  EXPECT_TRUE(fs_.MappingOffered(file(), bytes_.size(), &plan)) << "once SIGBUS is let through";
}

TEST_F(HostMappedReading, AnEmptyFileIsNotOffered) {
  MakeCached("");
  MappingPlan plan;
  EXPECT_FALSE(fs_.MappingOffered(file(), 0, &plan));
}

// A file cut short beneath the window: the loads past its new end read zeros and end nothing,
// the bytes it still holds are its own, and the loads are told as a change. The next window
// starts with nothing to tell.
TEST_F(HostMappedReading, APageCutOffBeneathTheWindowReadsZerosAndIsAChange) {
  SKIP_UNDER_AN_EMULATOR();
  const std::size_t page = Page();
  MakeCached(Pattern(8 * page));
  const unsigned char* data = nullptr;
  ASSERT_TRUE(fs_.MapWindow(file(), 0, bytes_.size(), &data).ok());
  EXPECT_EQ(Load(data), static_cast<unsigned char>(bytes_[0]));
  CutTo(2 * page + 10);
  EXPECT_EQ(Load(data + 5 * page + 17), 0);
  EXPECT_EQ(Load(data + 7 * page), 0);
  // The page the new end lies in is the file's up to that end, zeros after it.
  EXPECT_EQ(Load(data + 2 * page + 5), static_cast<unsigned char>(bytes_[2 * page + 5]));
  EXPECT_EQ(Load(data + 2 * page + 10), 0);
  EXPECT_EQ(Load(data + page), static_cast<unsigned char>(bytes_[page]));
  EXPECT_EQ(fs_.CheckMappedLoads(file(), bytes_.size()), MappedLoads::kFileChanged);
  fs_.UnmapWindow(data, bytes_.size());

  ASSERT_TRUE(fs_.MapWindow(file(), 0, page, &data).ok());
  EXPECT_EQ(Load(data), static_cast<unsigned char>(bytes_[0]));
  EXPECT_EQ(fs_.CheckMappedLoads(file(), 2 * page + 10), MappedLoads::kSound);
  fs_.UnmapWindow(data, page);
}

// What a fault is told as, by the file's size and times when the reader checks: a page past
// the end, a file of another size, or one cut and written back to its size (its times moved)
// is a change. (Only a page of the file as the run found it, times and all, is a failed read,
// which no test here can make: the in-memory file system's tests tell that one.)
TEST_F(HostMappedReading, AFaultIsAChangeOrAFailedReadByTheSizeAtTheCheck) {
  SKIP_UNDER_AN_EMULATOR();
  const std::size_t page = Page();
  const struct {
    const char* name;
    std::size_t after;  // The file's size at the check.
    MappedLoads told;
  } cases[] = {
      {"still cut short", 2 * page, MappedLoads::kFileChanged},
      {"grown again past the page, to another size", 7 * page, MappedLoads::kFileChanged},
      {"grown again to its size", 8 * page, MappedLoads::kFileChanged},
  };
  MakeCached(Pattern(8 * page));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CutTo(bytes_.size());
    const unsigned char* data = nullptr;
    ASSERT_TRUE(fs_.MapWindow(file(), 0, bytes_.size(), &data).ok());
    CutTo(2 * page);
    EXPECT_EQ(Load(data + 5 * page), 0);
    CutTo(c.after);
    EXPECT_EQ(fs_.CheckMappedLoads(file(), bytes_.size()), c.told);
    fs_.UnmapWindow(data, bytes_.size());
  }
}

// The wait status of a child that maps a window of the file and then runs `body`, with SIGBUS
// at its default action before the window was mapped.
int InChildWithAWindow(int fd, std::size_t size, const std::function<void()>& body) {
  return testing::InChild("/", [&] {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    if (::sigaction(SIGBUS, &dfl, nullptr) != 0) return 125;
    const unsigned char* data = nullptr;
    if (!HostFileSystem().MapWindow(FileHandle{fd}, 0, size, &data).ok()) return 125;
    (void)Load(data);
    body();
    return 0;
  });
}

// A SIGBUS that is not a load from the window, a fault elsewhere or one another process sent,
// ends the process as it would have without the window.
TEST_F(HostMappedReading, AnyOtherSigbusStillEndsTheProcess) {
  SKIP_UNDER_AN_EMULATOR();
  const std::size_t page = Page();
  MakeCached(Pattern(4 * page));
  scratch_.Write("other", Pattern(4 * page));
  const std::string other = scratch_.PathOf("other");
  const int outside = InChildWithAWindow(fd_, bytes_.size(), [&] {
    const int fd = ::open(other.c_str(), O_RDWR);
    void* at = ::mmap(nullptr, 4 * page, PROT_READ, MAP_SHARED, fd, 0);
    if (fd < 0 || at == MAP_FAILED || ::ftruncate(fd, 0) != 0) ::_exit(125);
    (void)Load(static_cast<const unsigned char*>(at) + 3 * page);
    ::_exit(1);
  });
  EXPECT_TRUE(WIFSIGNALED(outside) && WTERMSIG(outside) == SIGBUS)
      << "a fault outside the window: wait status " << outside;
  const int sent = InChildWithAWindow(fd_, bytes_.size(), [] {
    (void)::kill(::getpid(), SIGBUS);
    ::_exit(1);
  });
  EXPECT_TRUE(WIFSIGNALED(sent) && WTERMSIG(sent) == SIGBUS)
      << "a SIGBUS sent: wait status " << sent;
}

// The window's handler is there only while the window is, and gives back what was there.
TEST_F(HostMappedReading, SigbusGetsItsActionBackWithTheWindow) {
  const std::size_t page = Page();
  MakeCached(Pattern(page));
  const bool kept = testing::InChild([&] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGBUS, &ignore, nullptr) != 0) return false;
    const unsigned char* data = nullptr;
    if (!HostFileSystem().MapWindow(FileHandle{fd_}, 0, page, &data).ok()) return false;
    struct sigaction during {};
    (void)::sigaction(SIGBUS, nullptr, &during);
    HostFileSystem().UnmapWindow(data, page);
    struct sigaction after {};
    (void)::sigaction(SIGBUS, nullptr, &after);
    return (during.sa_flags & SA_SIGINFO) != 0 && after.sa_handler == SIG_IGN;
  });
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace orvane::platform
