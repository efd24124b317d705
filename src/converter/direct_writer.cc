// Direct writes of the converted file, with the writes through the cache as their fallback.
#include "converter/direct_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/not_offered.h"
#include "platform/resources.h"
#include "platform/signals.h"

namespace orvane::converter {

using platform::SysResult;

namespace {

// Room after a full chunk for the record that crosses its end; a record never exceeds it.
constexpr std::size_t kLeastSlack = 4096;

std::size_t RoundUp(std::size_t size, std::size_t unit) { return (size + unit - 1) / unit * unit; }

}  // namespace

DirectWriter::DirectWriter(platform::FileSystem& fileSystem, platform::FileHandle file,
                           std::uint64_t expectedSize, const DirectWriteSettings& settings)
    : fileSystem_(fileSystem), file_(file), expectedSize_(expectedSize), settings_(settings) {}

DirectWriter::~DirectWriter() {
  // The workers end, every write of theirs made, before their buffers go.
  writes_.reset();
  platform::FreeAligned(block_);
}

SysResult DirectWriter::Start() {
  std::size_t alignment = 0;
  // A direct write that crosses the file-size limit stops short at the limit. Unless the limit
  // is a multiple of the alignment, the rest cannot be written directly and the run could only
  // report an EIO. Through the cache, the same write fails with EFBIG, which names the cause.
  const bool asked = settings_.chunk > 0 && settings_.inFlight > 0 &&
                     expectedSize_ <= platform::FileSizeLimit() &&
                     fileSystem_.BeginDirectWrites(file_, &alignment).ok();
  if (asked && StartDirect(alignment)) {
    // On some file systems, each write that makes the file longer must wait for the write
    // before it, unless the file's room was reserved first. Reserving is only a speed-up: where
    // it fails, the writes still work.
    preallocated_ = fileSystem_.Preallocate(file_, expectedSize_).ok();
    return SysResult::Ok();
  }
  if (asked) {
    if (SysResult r = fileSystem_.EndDirectWrites(file_); !r.ok()) return r;
  }
  slots_ = 1;
  stride_ = std::max<std::size_t>(settings_.chunk, 1) + kLeastSlack;
  block_ = platform::AllocateAligned(stride_, kLeastSlack);
  if (block_ == nullptr) return SysResult::Failure(ENOMEM);
  behind_.emplace(fileSystem_, file_);
  return SysResult::Ok();
}

bool DirectWriter::StartDirect(std::size_t alignment) {
  if (alignment == 0 || alignment > settings_.chunk || settings_.chunk % alignment != 0)
    return false;
  const std::size_t slots = settings_.inFlight + 1;
  const std::size_t stride = settings_.chunk + std::max(kLeastSlack, alignment);
  unsigned char* block =
      platform::AllocateAligned(slots * stride, std::max(kDirectWriteBufferAlignment, alignment));
  if (block == nullptr) return false;
  writes_.emplace(fileSystem_, file_, slots);
  if (!writes_->Start(settings_.inFlight, alignment).ok()) {
    // The workers that did start end here, before their buffers go.
    writes_.reset();
    platform::FreeAligned(block);
    return false;
  }
  direct_ = true;
  alignment_ = alignment;
  slots_ = slots;
  stride_ = stride;
  block_ = block;
  return true;
}

void DirectWriter::GoThroughCache() {
  direct_ = false;
  writes_.reset();
  behind_.emplace(fileSystem_, file_);
}

SysResult DirectWriter::WriteThroughCache(std::size_t size) {
  // Through the cache, the file is written in order from its start, at its current position.
  // No direct write has moved that position, and every host's file system offers this kind of
  // write.
  if (SysResult r = fileSystem_.Write(file_, Slot(current_), size); !r.ok()) return r;
  return behind_->Wrote(size);
}

SysResult DirectWriter::WriteFirst(std::size_t directSize, std::size_t cachedSize) {
  const SysResult first = platform::WriteAllAt(fileSystem_, file_, 0, Slot(current_), directSize,
                                               cachedSize, alignment_);
  if (first.ok() || !platform::DirectWriteRefused(first.error())) return first;
  // Some file systems accept the request for direct writes and refuse only the first write.
  // Nothing has been written then, so the same bytes go through the cache instead, from the
  // start of the file.
  if (SysResult r = fileSystem_.EndDirectWrites(file_); !r.ok()) return r;
  GoThroughCache();
  return WriteThroughCache(cachedSize);
}

SysResult DirectWriter::Reserve(std::size_t size, unsigned char** room) {
  if (used_ >= settings_.chunk) {
    if (SysResult r = WriteFullChunk(); !r.ok()) return r;
  }
  *room = Slot(current_) + used_;
  used_ += size;
  return SysResult::Ok();
}

SysResult DirectWriter::WriteFullChunk() {
  if (platform::PendingInterrupt() != 0) return SysResult::Failure(EINTR);
  const std::size_t chunk = settings_.chunk;
  const std::size_t overflow = used_ - chunk;
  // A write through the cache, and the first direct write, are done before the call returns.
  // The buffer is then free again, so the part of the record that crossed the chunk's end is
  // moved to its start.
  if (!direct_ || offset_ == 0) {
    if (SysResult r = direct_ ? WriteFirst(chunk, chunk) : WriteThroughCache(chunk); !r.ok())
      return r;
    std::memmove(Slot(current_), Slot(current_) + chunk, overflow);
    offset_ += chunk;
    used_ = overflow;
    return SysResult::Ok();
  }
  const std::size_t next = (current_ + 1) % slots_;
  if (SysResult r = writes_->WaitForSlot(next); !r.ok()) return r;
  std::memcpy(Slot(next), Slot(current_) + chunk, overflow);
  writes_->Submit(current_, offset_, Slot(current_), chunk, chunk);
  offset_ += chunk;
  current_ = next;
  used_ = overflow;
  return SysResult::Ok();
}

SysResult DirectWriter::Flush() {
  if (used_ >= settings_.chunk) {
    if (SysResult r = WriteFullChunk(); !r.ok()) return r;
  }
  if (platform::PendingInterrupt() != 0) return SysResult::Failure(EINTR);
  const std::size_t tail = used_;
  used_ = 0;
  if (direct_) {
    // The last write is a whole number of units too, padded with zeros that the cut below
    // takes away again.
    const std::size_t padded = RoundUp(tail, alignment_);
    std::memset(Slot(current_) + tail, 0, padded - tail);
    if (offset_ == 0) {
      if (SysResult r = WriteFirst(padded, tail); !r.ok()) return r;
    } else if (padded > 0) {
      // Only the tail must reach the file: the padding after it is cut away below. So a write
      // that stops short after the tail's last byte counts as complete.
      writes_->Submit(current_, offset_, Slot(current_), padded, tail);
    }
    if (direct_) {
      if (SysResult r = writes_->WaitForAll(); !r.ok()) return r;
    }
  } else if (tail > 0) {
    if (SysResult r = WriteThroughCache(tail); !r.ok()) return r;
  }
  const std::uint64_t size = offset_ + tail;
  offset_ = size;
  // The cut removes the padding and any room reserved beforehand, so that the file ends
  // exactly where the written data ends.
  if (alignment_ > 1 || preallocated_) return fileSystem_.Truncate(file_, size);
  return SysResult::Ok();
}

}  // namespace orvane::converter
