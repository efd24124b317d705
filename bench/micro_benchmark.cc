// Micro-benchmarks of the hot path: the item upgrade, and a whole conversion run on in-memory files.
#include <benchmark/benchmark.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "converter/conversion_run.h"
#include "records/data_file_format.h"

namespace {

using orvane::platform::FileHandle;
using orvane::platform::FileInfo;
using orvane::platform::SysResult;

// A 0.99 file of `items` items in groups of 100, with text of varied lengths.
std::string MakeInput(int items) {
  std::string file("\x66\0\0\0", 4);
  orvane::records::GroupRecord group;
  orvane::records::ItemRecord099 item;
  for (int i = 0; i < items; ++i) {
    if (i % 100 == 0) {
      group.itemCount.Set(items - i < 100 ? items - i : 100);
      file.append(reinterpret_cast<const char*>(&group), sizeof group);
    }
    std::memset(static_cast<void*>(&item), 'a' + i % 26, sizeof item);
    item.text1[i % 80] = 0;
    item.text2[(i * 7) % 80] = 0;
    item.text3[(i * 3) % 90] = 0;
    file.append(reinterpret_cast<const char*>(&item), sizeof item);
  }
  return file;
}

// Serves one input file from memory and swallows the output, so that only the run's own
// work is measured.
class MemoryFileSystem final : public orvane::platform::FileSystem {
 public:
  explicit MemoryFileSystem(const std::string& input) : input_(input) {}

  void Reset() {
    position_ = 0;
    written_ = 0;
  }
  std::size_t written() const { return written_; }

  SysResult Status(const std::string& path, FileInfo* info) override {
    if (path == orvane::converter::kBackupFileName) return SysResult::Failure(ENOENT);
    info->type = FileInfo::Type::kRegular;
    info->inode = 1;
    info->size = input_.size();
    return SysResult::Ok();
  }
  SysResult Status(FileHandle, FileInfo* info) override { return Status("data", info); }
  SysResult OpenForReading(const std::string&, FileHandle* file) override {
    file->native = 0;
    return SysResult::Ok();
  }
  SysResult CreateExclusive(const std::string&, FileHandle* file) override {
    file->native = 1;
    return SysResult::Ok();
  }
  SysResult Read(FileHandle, void* buffer, std::size_t size, std::size_t* got) override {
    *got = std::min(size, input_.size() - position_);
    std::memcpy(buffer, input_.data() + position_, *got);
    position_ += *got;
    return SysResult::Ok();
  }
  SysResult ReadAt(FileHandle, std::uint64_t, void*, std::size_t, std::size_t*) override {
    return SysResult::Failure(ENOTSUP);
  }
  SysResult Write(FileHandle, const void* data, std::size_t size) override {
    benchmark::DoNotOptimize(data);
    written_ += size;
    return SysResult::Ok();
  }
  SysResult Sync(FileHandle) override { return SysResult::Ok(); }
  SysResult Close(FileHandle) override { return SysResult::Ok(); }
  SysResult CopyOwnerAndPermissions(const FileInfo&, FileHandle) override { return SysResult::Ok(); }
  SysResult LinkNoReplace(const std::string&, const std::string&) override { return SysResult::Ok(); }
  SysResult MoveNoReplace(const std::string&, const std::string&) override { return SysResult::Ok(); }
  SysResult Replace(const std::string&, const std::string&) override { return SysResult::Ok(); }
  SysResult Remove(const std::string&) override { return SysResult::Ok(); }
  SysResult SyncDirectory(const std::string&) override { return SysResult::Ok(); }

 private:
  const std::string& input_;
  std::size_t position_ = 0;
  std::size_t written_ = 0;
};

// Counts the marks as the console would receive them, without printing.
class CountingObserver final : public orvane::converter::ConversionObserver {
 public:
  void GroupWritten() override { ++marks; }
  void ItemWritten() override { ++marks; }
  void AllGroupsWritten() override { ++marks; }
  long marks = 0;
};

void BM_UpgradeItemRecord(benchmark::State& state) {
  orvane::records::ItemRecord099 from;
  std::memset(static_cast<void*>(&from), 'x', sizeof from);
  from.text1[40] = 0;
  from.text2[10] = 0;
  from.text3[70] = 0;
  for (auto _ : state) {
    orvane::records::ItemRecord100 to;
    orvane::records::UpgradeItemRecord(from, to);
    benchmark::DoNotOptimize(to);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UpgradeItemRecord);

void BM_ConversionRunInMemory(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const std::string input = MakeInput(items);
  MemoryFileSystem fs(input);
  for (auto _ : state) {
    fs.Reset();
    CountingObserver observer;
    const auto outcome = orvane::converter::ConvertDataFile("data", observer, fs);
    if (outcome.status != orvane::converter::ConversionStatus::kConverted) {
      state.SkipWithError("conversion failed");
      break;
    }
    benchmark::DoNotOptimize(observer.marks);
  }
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_ConversionRunInMemory)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
