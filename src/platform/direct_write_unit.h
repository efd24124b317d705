// The unit that every direct write to a file must keep to, from what the host tells of it.
#ifndef ORVANE_PLATFORM_DIRECT_WRITE_UNIT_H_
#define ORVANE_PLATFORM_DIRECT_WRITE_UNIT_H_

#include <cstddef>
#include <cstdint>

namespace orvane::platform {

// What the host tells of a file's direct writes; 0 where it tells nothing.
struct DirectWriteFacts {
  // The kernel's own answer (statx, STATX_DIOALIGN), where it gives one: the alignment of a
  // direct write's offset and length, and of its memory. 0 there means no direct writes.
  bool told = false;
  std::uint64_t offsetAlignment = 0;
  std::uint64_t memoryAlignment = 0;
  // The file system's block, and the logical block of the device beneath it (a disk of 4 KiB
  // sectors takes no direct write of less), where they can be read.
  std::uint64_t fileSystemBlock = 0;
  std::uint64_t deviceLogicalBlock = 0;
};

// The unit, a multiple of everything the host told and of a page (4 KiB), or 0 where the
// file is to have no direct writes: the kernel said so, or the unit would be past any that
// a disk has.
std::size_t DirectWriteUnit(const DirectWriteFacts& facts);

#if !defined(_WIN32)
// The logical block of the block device `major`:`minor`, as /sys tells it (for a partition,
// its disk's); 0 where it cannot be read, as for a file system on no block device.
std::uint64_t DeviceLogicalBlock(unsigned major, unsigned minor);
#endif

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_DIRECT_WRITE_UNIT_H_
