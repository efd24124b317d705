// The file-size limit and aligned memory on Windows.
#include <malloc.h>

#include <limits>

#include "platform/resources.h"

namespace orvane::platform {

std::uint64_t FileSizeLimit() { return std::numeric_limits<std::uint64_t>::max(); }

unsigned char* AllocateAligned(std::size_t size, std::size_t alignment) {
  return static_cast<unsigned char*>(_aligned_malloc(size, alignment));
}

void FreeAligned(unsigned char* block) { _aligned_free(block); }

}  // namespace orvane::platform
