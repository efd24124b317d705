// Works out the direct-write unit from the kernel's answer, or from the blocks of the file
// system and of the device.
#include "platform/direct_write_unit.h"

#include <numeric>

namespace orvane::platform {

namespace {

// A page: a multiple of every sector in use on common disks, and the least unit taken.
constexpr std::uint64_t kLeastUnit = 4096;
// No disk has a unit past this; a larger answer is taken for a wrong one.
constexpr std::uint64_t kMostUnit = std::uint64_t{1} << 20;

// The least common multiple of `unit` and `block` (where a block was told), or 0 where it is
// past any unit that a disk has.
std::uint64_t Widened(std::uint64_t unit, std::uint64_t block) {
  if (unit == 0 || block > kMostUnit) return 0;
  if (block == 0) return unit;
  const std::uint64_t widened = std::lcm(unit, block);
  return widened > kMostUnit ? 0 : widened;
}

}  // namespace

std::size_t DirectWriteUnit(const DirectWriteFacts& facts) {
  std::uint64_t unit = kLeastUnit;
  if (facts.told) {
    // The kernel says plainly that this file has no direct writes.
    if (facts.offsetAlignment == 0 || facts.memoryAlignment == 0) return 0;
    unit = Widened(unit, facts.offsetAlignment);
    unit = Widened(unit, facts.memoryAlignment);
  }
  // Where the kernel tells, the blocks count as well: a larger unit is aligned to the smaller
  // ones too, and costs only the padding of the last write.
  unit = Widened(unit, facts.fileSystemBlock);
  unit = Widened(unit, facts.deviceLogicalBlock);
  return static_cast<std::size_t>(unit);
}

}  // namespace orvane::platform
