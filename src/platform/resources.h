// What the host grants this process beyond its files: the largest file it may write, and
// memory aligned for writes that go straight to a disk.
#ifndef ORVANE_PLATFORM_RESOURCES_H_
#define ORVANE_PLATFORM_RESOURCES_H_

#include <cstddef>
#include <cstdint>

namespace orvane::platform {

// The largest file this process may write (RLIMIT_FSIZE), or the largest number there is.
std::uint64_t FileSizeLimit();

// Memory that the host may write to a disk straight from: `size` bytes at an address that is a
// multiple of `alignment`, on large pages where the host has them, so that one large write
// is a few pieces of memory rather than a thousand. Null when none can be had.
unsigned char* AllocateAligned(std::size_t size, std::size_t alignment);
// Gives back what AllocateAligned gave; null is let be.
void FreeAligned(unsigned char* block);

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_RESOURCES_H_
