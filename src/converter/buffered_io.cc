// Buffered whole-record reading and writing.
#include "converter/buffered_io.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/signals.h"

namespace orvane::converter {

using platform::SysResult;

SysResult WriteBehind::Wrote(std::size_t size) {
  written_ += size;
  if (written_ - started_ < window_) return SysResult::Ok();
  if (SysResult r = fileSystem_.StartWriteback(file_, started_, written_ - started_); !r.ok()) {
    return r;
  }
  // The previous window has had the time of a whole window to reach the disk, so waiting for
  // it now costs little. The range starts at the window boundary at or before `finished_`
  // rather than at `finished_` itself: the host drops only whole huge pages of the cache, and
  // a huge page that straddled the end of the last range could not be dropped then.
  if (started_ > finished_) {
    const std::uint64_t from = finished_ - finished_ % window_;
    if (SysResult r = fileSystem_.FinishWriteback(file_, from, started_ - from); !r.ok()) {
      return r;
    }
    finished_ = started_;
  }
  started_ = written_;
  return SysResult::Ok();
}

void ReadBehind::DoneWith(std::uint64_t offset) {
  if (offset - dropped_ < window_) return;
  fileSystem_.DropCached(file_, dropped_, offset - dropped_);
  // The host drops only the huge pages of the cache that lie wholly in the range. The next
  // range therefore starts at the window boundary at or before `offset`, so that a huge page
  // holding this range's end is dropped with the next one.
  dropped_ = offset - offset % window_;
}

SysResult RecordReader::ReadWhole(void* record, std::size_t size, bool* whole) {
  const unsigned char* next = nullptr;
  if (SysResult result = Take(size, &next); !result.ok()) return result;
  *whole = next != nullptr;
  if (next != nullptr) std::memcpy(record, next, size);
  return SysResult::Ok();
}

bool RecordReader::MapIfOffered(std::uint64_t size) {
  platform::MappingPlan plan;
  if (read_ != 0 || mapping_ || !fileSystem_.MappingOffered(file_, size, &plan)) return false;
  if (plan.alignment == 0 || plan.window < plan.alignment || plan.window % plan.alignment != 0) {
    return false;
  }
  mapping_ = true;
  plan_ = plan;
  size_ = size;
  // The first window is mapped now: where it cannot be had (no room in the address space),
  // the file is read as it would have been, from its start.
  if (SysResult r = NextMapped(1); !r.ok()) {
    Unmap();
    mapping_ = false;
    data_ = nullptr;
    begin_ = end_ = 0;
    mappedAt_ = 0;
    read_ = 0;
    return false;
  }
  return true;
}

SysResult RecordReader::Take(std::size_t size, const unsigned char** record) {
  if (end_ - begin_ < size) {
    if (SysResult result = mapping_ ? NextMapped(size) : Refill(size); !result.ok()) {
      return result;
    }
    if (end_ - begin_ < size) {
      // The file ends inside this record: its bytes are consumed and dropped.
      dropped_ += end_ - begin_;
      begin_ = end_;
      *record = nullptr;
      return SysResult::Ok();
    }
  }
  *record = data_ + begin_;
  begin_ += size;
  return SysResult::Ok();
}

SysResult RecordReader::Refill(std::size_t wanted) {
  unsigned char* data = buffer_.data();
  data_ = data;
  const std::size_t kept = end_ - begin_;
  if (kept > 0 && begin_ > 0) std::memmove(data, data + begin_, kept);
  begin_ = 0;
  end_ = kept;
  // A short read is not the end: only a read that delivers nothing is. The end is not
  // remembered from one refill to the next: every record asked for past it costs a read, so
  // that the work of a run is bounded by the reads of the bytes there, and a loop that went on
  // asking (a group claiming far more items than follow) would show as reads, not as a silent
  // loop.
  for (bool atEnd = false; end_ < wanted && !atEnd;) {
    if (platform::PendingInterrupt() != 0) return SysResult::Failure(EINTR);
    std::size_t got = 0;
    if (SysResult result = fileSystem_.Read(file_, data + end_, buffer_.size() - end_, &got);
        !result.ok()) {
      return result;
    }
    atEnd = got == 0;
    end_ += got;
    read_ += got;
  }
  // What the buffer no longer holds has been converted and is not read again.
  behind_.DoneWith(read_ - end_);
  return SysResult::Ok();
}

SysResult RecordReader::NextMapped(std::size_t wanted) {
  // Every record taken so far came from the window: none of them may stand if a load read
  // zeros for a page the file had lost. The check costs no call of the host unless a load
  // did; this is also the last step at the end of the file.
  if (mapped_ != nullptr) {
    switch (fileSystem_.CheckMappedLoads(file_, size_)) {
      case platform::MappedLoads::kSound:
        break;
      case platform::MappedLoads::kFileChanged:
        changed_ = true;
        return SysResult::Failure(EIO);
      case platform::MappedLoads::kUnreadable:
        return SysResult::Failure(EIO);
    }
  }
  if (platform::PendingInterrupt() != 0) return SysResult::Failure(EINTR);
  const std::uint64_t position = mappedAt_ + begin_;
  if (mapped_ == nullptr || begin_ + wanted > mappedSize_) {
    if (size_ - position < wanted) {
      // The file ends inside this record; Take drops what is left.
      Unmap();
      data_ = nullptr;
      dropped_ += size_ - position;
      mappedAt_ = size_;
      begin_ = end_ = 0;
      return SysResult::Ok();
    }
    // The next window starts at the aligned offset at or before the next record, so that a
    // record that straddles two windows lies whole in the second.
    Unmap();
    const std::uint64_t at = position - position % plan_.alignment;
    // A window is at least long enough for the record, whatever the plan's window.
    const std::uint64_t left = size_ - at;
    const std::uint64_t most = std::max<std::uint64_t>(plan_.window, position - at + wanted);
    const auto length = static_cast<std::size_t>(std::min(left, most));
    const unsigned char* window = nullptr;
    if (SysResult r = fileSystem_.MapWindow(file_, at, length, &window); !r.ok()) return r;
    mapped_ = window;
    mappedAt_ = at;
    mappedSize_ = length;
    data_ = window;
    begin_ = static_cast<std::size_t>(position - at);
    end_ = begin_;
  }
  // A batch is a buffer's worth, so that the loads are checked as often as reads would come.
  const std::size_t batch = buffer_.size() > wanted ? buffer_.size() : wanted;
  end_ = mappedSize_ - begin_ < batch ? mappedSize_ : begin_ + batch;
  read_ = mappedAt_ + end_;
  return SysResult::Ok();
}

void RecordReader::Unmap() {
  if (mapped_ == nullptr) return;
  fileSystem_.UnmapWindow(mapped_, mappedSize_);
  mapped_ = nullptr;
}

SysResult RecordWriter::Append(const void* data, std::size_t size) {
  unsigned char* space = nullptr;
  if (SysResult result = Reserve(size, &space); !result.ok()) return result;
  std::memcpy(space, data, size);
  return SysResult::Ok();
}

SysResult RecordWriter::Reserve(std::size_t size, unsigned char** room) {
  if (buffer_.size() - used_ < size) {
    if (SysResult result = Flush(); !result.ok()) return result;
  }
  *room = buffer_.data() + used_;
  used_ += size;
  return SysResult::Ok();
}

SysResult RecordWriter::Flush() {
  if (platform::PendingInterrupt() != 0) return SysResult::Failure(EINTR);
  if (used_ == 0) return SysResult::Ok();
  const std::size_t size = used_;
  // Whatever happens, the bytes are handed over once: a failed write is reported, not retried.
  used_ = 0;
  if (SysResult r = fileSystem_.Write(file_, buffer_.data(), size); !r.ok()) return r;
  return behind_.Wrote(size);
}

}  // namespace orvane::converter
