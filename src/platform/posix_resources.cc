// The file-size limit and aligned memory on a POSIX host.
#include "platform/resources.h"

#include <stdlib.h>
#if defined(__linux__)
#include <sys/mman.h>
#endif
#include <sys/resource.h>

#include <limits>

namespace orvane::platform {

std::uint64_t FileSizeLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

unsigned char* AllocateAligned(std::size_t size, std::size_t alignment) {
  void* block = nullptr;
  if (::posix_memalign(&block, alignment, size) != 0) return nullptr;
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: a host without transparent huge pages gives small ones, which work too.
  (void)::madvise(block, size, MADV_HUGEPAGE);
#endif
  return static_cast<unsigned char*>(block);
}

void FreeAligned(unsigned char* block) { ::free(block); }

}  // namespace orvane::platform
