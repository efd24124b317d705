// The mapped windows of a file read once from start to end, on a POSIX host, and the SIGBUS
// that a window's page gone from under it raises.
#ifndef ORVANE_PLATFORM_POSIX_MAPPED_READING_H_
#define ORVANE_PLATFORM_POSIX_MAPPED_READING_H_

#include <cstddef>
#include <cstdint>

#include "platform/file_system.h"

namespace orvane::platform {

// The most bytes mapped at once. A 32-bit process has no room for a mapping of a file of
// several GiB, and windows of 64 MiB and 128 MiB measured no faster than these (bench/README.md)
// while every page of a window counts in the run's resident memory.
inline constexpr std::size_t kMappingWindow = std::size_t{8} << 20;

// Whether all `size` bytes of the open file `fd` are in the host's cache now.
bool AllCached(int fd, std::uint64_t size, std::size_t window);

// Whether this thread has SIGBUS blocked, as a process started with it blocked has: the kernel
// then ends the process at a load that finds no page, whatever the handler, so such a process
// reads its data file rather than mapping it.
bool SigbusBlocked();

// Maps the window and makes a SIGBUS from a load in it read zeros, as FileSystem::MapWindow
// says; EBUSY while another window is mapped.
SysResult MapGuardedWindow(int fd, std::uint64_t offset, std::size_t size,
                           const unsigned char** data);
// What the loads from the window mapped last found, as FileSystem::CheckMappedLoads says.
MappedLoads CheckGuardedLoads(int fd, std::uint64_t size);
// Unmaps the window and gives SIGBUS back the action it had before.
void UnmapGuardedWindow(const unsigned char* data, std::size_t size);

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_POSIX_MAPPED_READING_H_
