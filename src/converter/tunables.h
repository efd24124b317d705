// Every size and count that sets how fast a run goes and how much memory it takes, in one place.
#ifndef ORVANE_CONVERTER_TUNABLES_H_
#define ORVANE_CONVERTER_TUNABLES_H_

#include <cstddef>
#include <cstdint>

// None of these changes a byte of what a run writes or how safely: only its speed and its
// memory. Each was chosen by a measurement in bench/README.md; a change to one is measured
// there again, and its pinned value in tests/converter/tunables_test.cc follows it.
namespace orvane::converter {

// The buffers that the data file is read into and the converted file is gathered in. Large
// enough that the host is called rarely, small enough that memory stays flat. Each new page of
// a buffer costs a fault at its first touch, which a small file's run pays in full: 256 KiB
// took a fifth off a 1 MiB file's CPU time against 1 MiB.
inline constexpr std::size_t kInputBufferSize = std::size_t{256} << 10;
inline constexpr std::size_t kOutputBufferSize = std::size_t{256} << 10;

// How much of a large file written through the cache is handed to the host between two
// writeback steps: large enough that the disk gets long runs, small enough that little waits
// in memory.
inline constexpr std::uint64_t kWriteBehindWindow = std::uint64_t{8} << 20;

// From this size of the data file on, the converted file is written past the host's cache.
// Below it, the direct writes' own costs (workers, large buffers, a disk that waits for each
// write) do not pay off against the cache's copying.
inline constexpr std::uint64_t kDirectWritesFromSize = std::uint64_t{16} << 20;
// One direct write: large, so that the disk gets long runs and the host few calls. Chosen by
// a sweep of 4-16 MiB x 4-16 in flight on a 1 GiB file: 8 MiB x 4 took less wall and CPU
// time than 4 MiB x 4, from the disk and from the cache, and more buffers gained nothing,
// since each new megabyte of them costs time to be had from the host.
inline constexpr std::size_t kDirectWriteChunk = std::size_t{8} << 20;
// Direct writes in flight at once, each a worker of its own, while the run fills one more
// buffer: five buffers of kDirectWriteChunk, 40 MiB, the same for any larger file.
inline constexpr std::size_t kDirectWritesInFlight = 4;
// Where the host has huge pages, the direct writes' buffers lie on them: each large write is
// then a few pieces of memory for the disk, not one per small page.
inline constexpr std::size_t kDirectWriteBufferAlignment = std::size_t{2} << 20;

// From this size of the data file on, a data file that is all in the host's cache is read
// through mapped windows rather than copied into the input buffer. Below it the copy is a small
// part of a run, and a mapping's own calls (the cache asked, a window mapped and unmapped, the
// SIGBUS handler set and given back) are not.
inline constexpr std::uint64_t kMappedReadsFromSize = std::uint64_t{16} << 20;

// The progress marks and messages gathered before they are written out.
inline constexpr std::size_t kConsoleBufferSize = std::size_t{64} << 10;

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_TUNABLES_H_
