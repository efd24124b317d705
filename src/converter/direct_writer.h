// Writes the converted file past the host's cache, with several large writes in flight while the
// next records are converted.
#ifndef ORVANE_CONVERTER_DIRECT_WRITER_H_
#define ORVANE_CONVERTER_DIRECT_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <optional>

#include "converter/buffered_io.h"
#include "converter/tunables.h"
#include "platform/background_writes.h"
#include "platform/file_system.h"

namespace orvane::converter {

// How the converted file of a large data file is written; the shipped values are in
// tunables.h, and tests choose others.
struct DirectWriteSettings {
  // Below this size of the data file, the converted file goes through the host's cache.
  std::uint64_t fromSize = kDirectWritesFromSize;
  // The size of one write.
  std::size_t chunk = kDirectWriteChunk;
  // Writes in flight at once, each a worker of its own, while the run fills one more buffer.
  std::size_t inFlight = kDirectWritesInFlight;
};

// Writes a file from its start to its end, as RecordWriter does, but in whole chunks that go
// from their buffers straight to the disk while the caller fills the next buffer. The first
// chunk is written by the caller itself: where the file system refuses it, the writer goes
// on with the same bytes through the host's cache, from the start of the file, and so for
// every other reason to do without direct writes (no memory for the buffers, no worker).
class DirectWriter {
 public:
  // `file` is empty; the data will be about `expectedSize` bytes long.
  DirectWriter(platform::FileSystem& fileSystem, platform::FileHandle file,
               std::uint64_t expectedSize, const DirectWriteSettings& settings);
  ~DirectWriter();
  DirectWriter(const DirectWriter&) = delete;
  DirectWriter& operator=(const DirectWriter&) = delete;

  // Sets up the direct writes, or the writes through the cache where they cannot be had.
  // Fails only where neither can: the memory for one buffer cannot be had (ENOMEM).
  platform::SysResult Start();

  // As RecordWriter::Reserve: `*room` points to `size` bytes (at most one alignment unit,
  // 4096 bytes or more) that the caller fills before the next call.
  platform::SysResult Reserve(std::size_t size, unsigned char** room);

  // As RecordWriter::room: a Reserve of at most this many bytes makes no write and cannot
  // fail. Only the current chunk counts; the slack after it is for one record crossing its
  // end, which a Reserve of its own places.
  std::size_t room() const { return used_ < settings_.chunk ? settings_.chunk - used_ : 0; }

  // Writes what is left, waits for every write and leaves the file exactly as long as what
  // was handed over.
  platform::SysResult Flush();

 private:
  unsigned char* Slot(std::size_t slot) const { return block_ + slot * stride_; }
  platform::SysResult WriteFullChunk();
  // Writes `size` bytes of the current slot through the cache, at the file's position (which
  // is `offset_`), the first chunk after a refusal included.
  platform::SysResult WriteThroughCache(std::size_t size);
  // Sets up the buffers and workers of the direct writes, once the file takes them with
  // this unit of alignment; false, with nothing kept, where they cannot be had.
  bool StartDirect(std::size_t alignment);
  void GoThroughCache();
  // The first write, of `directSize` bytes past the cache, which tells whether the file
  // system takes such writes at all; where it refuses them, `cachedSize` bytes go through the
  // cache instead.
  platform::SysResult WriteFirst(std::size_t directSize, std::size_t cachedSize);

  platform::FileSystem& fileSystem_;
  platform::FileHandle file_;
  std::uint64_t expectedSize_;
  DirectWriteSettings settings_;
  std::size_t alignment_ = 1;
  bool direct_ = false;
  bool preallocated_ = false;
  std::size_t slots_ = 1;
  std::size_t stride_ = 0;
  unsigned char* block_ = nullptr;
  std::size_t current_ = 0;
  std::size_t used_ = 0;
  std::uint64_t offset_ = 0;  // Where the current slot's bytes go in the file.
  std::optional<platform::BackgroundWrites> writes_;
  std::optional<WriteBehind> behind_;
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_DIRECT_WRITER_H_
