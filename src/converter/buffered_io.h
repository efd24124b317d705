// Whole-record reads and writes over large buffers, so a record costs a copy, not a host call.
#ifndef ORVANE_CONVERTER_BUFFERED_IO_H_
#define ORVANE_CONVERTER_BUFFERED_IO_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "converter/tunables.h"
#include "platform/file_system.h"

namespace orvane::converter {

// A block of memory that may fail to be had: the caller checks `data()` and reports it.
class ByteBuffer {
 public:
  explicit ByteBuffer(std::size_t size)
      : data_(static_cast<unsigned char*>(std::malloc(size))), size_(data_ ? size : 0) {}

  unsigned char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(unsigned char* p) const { std::free(p); }
  };
  std::unique_ptr<unsigned char, Free> data_;
  std::size_t size_;
};

// Follows a file written from start to end. Each window written is started on its way to the
// disk, and the window before it is waited for and dropped from memory: the disk writes while
// the run converts, the final sync finds little left, and a large file does not push other
// files out of memory.
class WriteBehind {
 public:
  WriteBehind(platform::FileSystem& fileSystem, platform::FileHandle file,
              std::uint64_t window = kWriteBehindWindow)
      : fileSystem_(fileSystem), file_(file), window_(window) {}

  // Notes that `size` more bytes were written; a failure is the file's, as a write's is.
  platform::SysResult Wrote(std::size_t size);

 private:
  platform::FileSystem& fileSystem_;
  platform::FileHandle file_;
  std::uint64_t window_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;   // Writeback has been started for the bytes before this.
  std::uint64_t finished_ = 0;  // The bytes before this are on the disk and out of memory.
};

// Follows a file read once from start to end, and lets the host drop what was read, a window
// at a time.
class ReadBehind {
 public:
  ReadBehind(platform::FileSystem& fileSystem, platform::FileHandle file,
             std::uint64_t window = kWriteBehindWindow)
      : fileSystem_(fileSystem), file_(file), window_(window) {}

  // Notes that the bytes before `offset` will not be read again.
  void DoneWith(std::uint64_t offset);

 private:
  platform::FileSystem& fileSystem_;
  platform::FileHandle file_;
  std::uint64_t window_;
  std::uint64_t dropped_ = 0;
};

// Reads a file as a sequence of fixed-size records. A record is delivered only whole; the
// bytes at the end of the file that form no whole record are counted, not delivered.
//
// Where the host offers it (MapIfOffered), the records come from mapped windows of the file
// instead: a file already in the host's cache then costs no copy into the buffer.
class RecordReader {
 public:
  RecordReader(platform::FileSystem& fileSystem, platform::FileHandle file, ByteBuffer& buffer,
               std::uint64_t window = kWriteBehindWindow)
      : fileSystem_(fileSystem), file_(file), buffer_(buffer), behind_(fileSystem, file, window) {}
  ~RecordReader() { Unmap(); }
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  // Before the first record: reads the file, `size` bytes long as the run found it, through
  // mappings where the host offers them for it and its first window can be had. Returns
  // whether it does.
  bool MapIfOffered(std::uint64_t size);

  // Copies the next `size` bytes into `record` and sets `*whole`; at the end of the file
  // `*whole` is false and `record` is untouched. Fails with EINTR when an interrupting signal
  // has arrived. `size` must not exceed the buffer's size.
  platform::SysResult ReadWhole(void* record, std::size_t size, bool* whole);

  // Like ReadWhole, without the copy: `*record` points to the next `size` bytes in the
  // buffer, valid until the next read, or is null at the end of the file.
  platform::SysResult Take(std::size_t size, const unsigned char** record);

  // The bytes the reader holds ready: a Take of at most this many makes no read and cannot
  // fail, so that a caller may take as many whole records at once. It says nothing of the
  // end of the file, which only a Take past these bytes finds.
  std::size_t ready() const { return end_ - begin_; }

  // How many bytes at the end of the file were dropped because they formed no whole record.
  std::uint64_t droppedBytes() const { return dropped_; }
  // True once a read failed because the file was changed beneath a mapped window: a load
  // found a page gone (the file was cut short) and read zeros instead. Nothing taken from the
  // window since its last check is then the file's.
  bool fileChanged() const { return changed_; }

 private:
  platform::SysResult Refill(std::size_t wanted);
  // Refill's counterpart for a mapped file: checks the loads made so far, then makes the next
  // batch of the window (or of the next window) ready, at least `wanted` bytes where the file
  // holds them.
  platform::SysResult NextMapped(std::size_t wanted);
  void Unmap();

  platform::FileSystem& fileSystem_;
  platform::FileHandle file_;
  ByteBuffer& buffer_;
  // Where the records are taken from: the buffer, or the mapped window. [begin_, end_) is
  // what may be taken before the next refill or batch.
  const unsigned char* data_ = nullptr;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t read_ = 0;
  ReadBehind behind_;
  std::uint64_t dropped_ = 0;
  // The mapped reading: the plan, the file's size as the run found it, and the window mapped
  // now, `mappedSize_` bytes from file offset `mappedAt_` (none when `mapped_` is null).
  bool mapping_ = false;
  bool changed_ = false;
  platform::MappingPlan plan_;
  std::uint64_t size_ = 0;
  const unsigned char* mapped_ = nullptr;
  std::uint64_t mappedAt_ = 0;
  std::size_t mappedSize_ = 0;
};

// Writes records to a file through a buffer; every failure of the host is returned.
class RecordWriter {
 public:
  RecordWriter(platform::FileSystem& fileSystem, platform::FileHandle file, ByteBuffer& buffer,
               std::uint64_t window = kWriteBehindWindow)
      : fileSystem_(fileSystem), file_(file), buffer_(buffer), behind_(fileSystem, file, window) {}

  // Appends `size` bytes, writing the buffer out first when they do not fit. Fails with
  // EINTR when an interrupting signal has arrived. `size` must not exceed the buffer's size.
  platform::SysResult Append(const void* data, std::size_t size);

  // Like Append, without the copy: `*room` points to `size` bytes in the buffer that will be
  // written as they stand, so the caller must fill every one of them before the next call.
  platform::SysResult Reserve(std::size_t size, unsigned char** room);

  // The bytes a Reserve can have without a write first: a Reserve of at most this many
  // makes no host call and cannot fail.
  std::size_t room() const { return buffer_.size() - used_; }

  // Hands everything appended so far to the host.
  platform::SysResult Flush();

 private:
  platform::FileSystem& fileSystem_;
  platform::FileHandle file_;
  ByteBuffer& buffer_;
  std::size_t used_ = 0;
  WriteBehind behind_;
};

}  // namespace orvane::converter

#endif  // ORVANE_CONVERTER_BUFFERED_IO_H_
