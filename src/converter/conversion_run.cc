// The conversion run: checks the data file's format, then streams its records into the file that
// replaces it.
#include "converter/conversion_run.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "converter/buffered_io.h"
#include "converter/direct_writer.h"
#include "converter/in_place_replacement.h"
#include "converter/tunables.h"
#include "records/data_file_format.h"

namespace orvane::converter {
namespace {

using platform::SysResult;
using records::GroupRecord;
using records::ItemRecord099;
using records::ItemRecord100;

// The buffers' sizes are in tunables.h; each must hold a whole record.
static_assert(kInputBufferSize >= sizeof(ItemRecord099) &&
              kOutputBufferSize >= sizeof(ItemRecord100));

// A small file's buffers are as large as its bytes need, in whole pages, and no larger than
// the sizes above: below the C library's threshold for a mapping of its own a buffer comes
// from the heap, and the run maps, touches and unmaps no more memory than it uses. The
// smallest is a page, which holds any record.
constexpr std::size_t kBufferUnit = 4096;
static_assert(kBufferUnit >= sizeof(ItemRecord100));
std::size_t BufferFor(std::uint64_t bytes, std::size_t most) {
  if (bytes >= most) return most;
  const std::uint64_t pages = bytes / kBufferUnit + 1;
  return pages * kBufferUnit >= most ? most : static_cast<std::size_t>(pages * kBufferUnit);
}

// Counts the items written and tells the observer of them at once (see ItemsWritten). It
// tells what is left when it goes, so that no way out of the run can leave an item untold.
class ItemTally {
 public:
  explicit ItemTally(ConversionObserver& observer) : observer_(observer) {}
  ~ItemTally() { Tell(); }
  ItemTally(const ItemTally&) = delete;
  ItemTally& operator=(const ItemTally&) = delete;

  // `count` more items written: told in the same calls as `count` items added one by one.
  void Add(std::size_t count) {
    while (count > 0) {
      const std::size_t part = std::min(count, kItemsToldAtOnce - untold_);
      untold_ += part;
      count -= part;
      if (untold_ == kItemsToldAtOnce) Tell();
    }
  }
  void Tell() {
    if (untold_ == 0) return;
    observer_.ItemsWritten(untold_);
    untold_ = 0;
  }

 private:
  ConversionObserver& observer_;
  std::size_t untold_ = 0;
};

class ConversionRun {
 public:
  ConversionRun(const std::string& fileName, ConversionObserver& observer,
                platform::FileSystem& fileSystem, const DirectWriteSettings& directWrites)
      : fileName_(fileName),
        observer_(observer),
        fs_(fileSystem),
        directWrites_(directWrites),
        replacement_(fileSystem, fileName) {}

  ConversionOutcome Execute();

 private:
  Step Convert();
  // Everything the user is to be warned of, once the conversion stands, in the order printed.
  std::vector<Warning> Warnings(std::vector<Leftover> leftovers) const;
  Step Stream(RecordReader& reader, ByteBuffer& outputBuffer);
  // A read of the data file that failed: a change beneath a mapping of it is told as a change.
  Stop ReadFailed(const RecordReader& reader, SysResult r) const;
  template <typename Writer>
  Step StreamInto(RecordReader& reader, Writer& writer);

  const std::string fileName_;
  ConversionObserver& observer_;
  platform::FileSystem& fs_;
  const DirectWriteSettings directWrites_;
  InPlaceReplacement replacement_;
  bool refused_ = false;
  std::uint64_t droppedBytes_ = 0;
};

std::uint64_t MostConvertedBytes(std::uint64_t originalSize);

// The outcome names what failed as the step itself did: the action, the reason, the file and
// the host's error number.
void Tell(const Failure& failure, ConversionOutcome* outcome) {
  outcome->action = failure.action;
  outcome->reason = failure.reason;
  outcome->path = failure.path;
  outcome->error = failure.error;
}

ConversionOutcome ConversionRun::Execute() {
  const Step stop = Convert();
  ConversionOutcome outcome;
  outcome.leftovers = replacement_.Release();
  if (!stop) {
    outcome.status = refused_ ? ConversionStatus::kRefused : ConversionStatus::kConverted;
    if (!refused_) {
      outcome.warnings = Warnings(std::move(outcome.leftovers));
      outcome.leftovers.clear();
    }
  } else if (const auto* interruption = std::get_if<Interruption>(&*stop)) {
    outcome.status = ConversionStatus::kInterrupted;
    outcome.signal = interruption->signal;
  } else {
    const Failure& failure = std::get<Failure>(*stop);
    outcome.status = failure.reason == Reason::kFileSystemStoppedAnswering
                         ? ConversionStatus::kFileSystemLost
                         : ConversionStatus::kFailed;
    outcome.kept = replacement_.kept();
    Tell(failure, &outcome);
  }
  return outcome;
}

std::vector<Warning> ConversionRun::Warnings(std::vector<Leftover> leftovers) const {
  std::vector<Warning> warnings;
  for (Leftover& leftover : leftovers) {
    Warning warning{WarningKind::kLeftover};
    warning.leftover = std::move(leftover);
    warnings.push_back(std::move(warning));
  }
  if (droppedBytes_ > 0) {
    Warning warning{WarningKind::kDroppedBytes};
    warning.bytes = droppedBytes_;
    warnings.push_back(warning);
  }
  const std::vector<Warning>& replacement = replacement_.warnings();
  warnings.insert(warnings.end(), replacement.begin(), replacement.end());
  OrderWarningsByKind(warnings);
  return warnings;
}

Step ConversionRun::Convert() {
  if (Step stop = replacement_.OpenOriginal()) return stop;

  // The input's own size and the bound of the converted file's (see BufferFor).
  const std::uint64_t size = replacement_.originalInfo().size;
  ByteBuffer inputBuffer(BufferFor(size, kInputBufferSize));
  ByteBuffer outputBuffer(BufferFor(MostConvertedBytes(size), kOutputBufferSize));
  if (inputBuffer.data() == nullptr || outputBuffer.data() == nullptr) {
    return Failure{Action::kAllocateBuffers, fileName_, ENOMEM};
  }

  // The version word is read before anything is created or moved, so that a file in any
  // other format is refused without a trace.
  RecordReader reader(fs_, replacement_.original(), inputBuffer);
  if (size >= kMappedReadsFromSize) (void)reader.MapIfOffered(size);
  records::LittleEndianInt32 version;
  bool whole = false;
  if (SysResult r = reader.ReadWhole(&version, sizeof version, &whole); !r.ok()) {
    return ReadFailed(reader, r);
  }
  if (!whole || version.Get() != records::kVersionWord099) {
    refused_ = true;
    return std::nullopt;
  }

  // The input buffer holds what the reader has read ahead; the output buffer is still free.
  if (Step stop = replacement_.Prepare(outputBuffer)) return stop;
  if (Step stop = Stream(reader, outputBuffer)) return stop;
  // The streaming is over, so the input buffer may serve the backup's copy.
  if (Step stop = replacement_.Complete(inputBuffer)) return stop;
  droppedBytes_ = reader.droppedBytes();
  return std::nullopt;
}

Stop ConversionRun::ReadFailed(const RecordReader& reader, SysResult r) const {
  if (reader.fileChanged()) {
    return Failure{Action::kReadDataFile, fileName_, 0, Reason::kDataFileChanged};
  }
  return StopFor(Action::kReadDataFile, fileName_, r);
}

// The converted file's size can only be known once it is written: every item may grow, and
// the input may end inside a record. This bounds it from above: a group keeps its size, and
// no input byte becomes more than kNew / kOld output bytes.
std::uint64_t MostConvertedBytes(std::uint64_t originalSize) {
  constexpr std::uint64_t kOld = sizeof(ItemRecord099);
  constexpr std::uint64_t kNew = sizeof(ItemRecord100);
  const std::uint64_t records =
      originalSize > records::kVersionWordSize ? originalSize - records::kVersionWordSize : 0;
  return records::kVersionWordSize + records / kOld * kNew + (records % kOld) * kNew / kOld + kNew;
}

Step ConversionRun::Stream(RecordReader& reader, ByteBuffer& outputBuffer) {
  const std::uint64_t originalSize = replacement_.originalInfo().size;
  if (originalSize < directWrites_.fromSize) {
    RecordWriter writer(fs_, replacement_.replacement(), outputBuffer);
    return StreamInto(reader, writer);
  }
  DirectWriter writer(fs_, replacement_.replacement(), MostConvertedBytes(originalSize),
                      directWrites_);
  if (SysResult r = writer.Start(); !r.ok()) {
    return StopFor(Action::kAllocateBuffers, fileName_, r);
  }
  return StreamInto(reader, writer);
}

template <typename Writer>
Step ConversionRun::StreamInto(RecordReader& reader, Writer& writer) {
  const std::string& convertedPath = replacement_.replacementPath();
  const auto writeFailed = [&](SysResult r) {
    return StopFor(Action::kWriteConvertedFile, convertedPath, r);
  };
  const auto readFailed = [this, &reader](SysResult r) { return ReadFailed(reader, r); };

  records::LittleEndianInt32 version;
  version.Set(records::kVersionWord100);
  unsigned char* room = nullptr;
  if (SysResult r = writer.Reserve(sizeof version, &room); !r.ok()) return writeFailed(r);
  std::memcpy(room, &version, sizeof version);

  // Records go from the input buffer straight into the output buffer: a group as it is, an
  // item through the upgrade, which writes every byte of its room in the output buffer.
  ItemTally tally(observer_);
  for (;;) {
    const unsigned char* group = nullptr;
    if (SysResult r = reader.Take(sizeof(GroupRecord), &group); !r.ok()) return readFailed(r);
    if (group == nullptr) break;
    if (SysResult r = writer.Reserve(sizeof(GroupRecord), &room); !r.ok()) return writeFailed(r);
    std::memcpy(room, group, sizeof(GroupRecord));
    records::LittleEndianInt32 itemCount;
    std::memcpy(&itemCount, group + offsetof(GroupRecord, itemCount), sizeof itemCount);
    observer_.GroupWritten();
    // itemCount is trusted as the file states it: a count larger than the items that follow
    // takes the next group's bytes as items, as the format has always been read.
    for (std::int32_t expected = itemCount.Get(); expected > 0; --expected) {
      // The items the reader holds whole and the writer has room for go in one loop, with no
      // call per item; an item that crosses the end of either buffer or that the input may
      // end in, and an item alone, go by themselves below. Neither the Take nor the Reserve
      // of a batch calls the host, so the batch ends no sooner and no later than the items
      // one by one would, and the tally tells them in the same calls.
      const std::size_t batch =
          std::min({static_cast<std::size_t>(expected), reader.ready() / sizeof(ItemRecord099),
                    writer.room() / sizeof(ItemRecord100)});
      if (batch > 1) {
        const unsigned char* oldItems = nullptr;
        if (SysResult r = reader.Take(batch * sizeof(ItemRecord099), &oldItems); !r.ok()) {
          return readFailed(r);
        }
        if (SysResult r = writer.Reserve(batch * sizeof(ItemRecord100), &room); !r.ok()) {
          return writeFailed(r);
        }
        records::UpgradeItemsBytes(oldItems, room, batch);
        tally.Add(batch);
        // The loop's own step takes the last of the batch off the count.
        expected -= static_cast<std::int32_t>(batch - 1);
        continue;
      }
      const unsigned char* oldItem = nullptr;
      if (SysResult r = reader.Take(sizeof(ItemRecord099), &oldItem); !r.ok()) {
        return readFailed(r);
      }
      if (oldItem == nullptr) break;
      if (SysResult r = writer.Reserve(sizeof(ItemRecord100), &room); !r.ok()) {
        return writeFailed(r);
      }
      records::UpgradeItemBytes(oldItem, room);
      tally.Add(1);
    }
    tally.Tell();
  }
  observer_.AllGroupsWritten();

  if (SysResult r = writer.Flush(); !r.ok()) return writeFailed(r);
  return std::nullopt;
}

}  // namespace

void OrderWarningsByKind(std::vector<Warning>& warnings) {
  // A run has a few warnings at most, and an insertion that stops at the first warning of the
  // same or an earlier kind keeps their order: std::stable_sort's merging was a sixth of the
  // executable's code, which every cold start reads from the disk.
  for (std::size_t next = 1; next < warnings.size(); ++next) {
    for (std::size_t at = next; at > 0 && warnings[at].kind < warnings[at - 1].kind; --at) {
      std::swap(warnings[at], warnings[at - 1]);
    }
  }
}

ConversionOutcome ConvertDataFile(const std::string& fileName, ConversionObserver& observer,
                                  platform::FileSystem& fileSystem,
                                  const DirectWriteSettings& directWrites) {
  ConversionRun run(fileName, observer, fileSystem, directWrites);
  return run.Execute();
}

}  // namespace orvane::converter
