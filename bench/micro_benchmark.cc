// Micro-benchmarks of the hot path: the item upgrade, and a whole conversion run on in-memory
// files.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "converter/conversion_run.h"
#include "records/data_file_format.h"
#include "support/memory_file_system.h"

namespace {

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

// Items as a data file holds them one after another, with text lengths that vary from item to
// item as in real files, so that the branches of the upgrade cannot be learnt.
std::string MakeItems(int items) {
  std::string bytes;
  orvane::records::ItemRecord099 item;
  std::uint64_t state = 7;
  const auto next = [&state](std::size_t below) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::size_t>((state >> 33) % below);
  };
  for (int i = 0; i < items; ++i) {
    std::memset(static_cast<void*>(&item), 'a' + i % 26, sizeof item);
    item.text1[next(80)] = 0;
    item.text2[next(80)] = 0;
    item.text3[next(90)] = 0;
    if (next(4) != 0) item.text4[next(30)] = 0;
    bytes.append(reinterpret_cast<const char*>(&item), sizeof item);
  }
  return bytes;
}

constexpr std::size_t kBufferItems = 3000;  // About the 1 MiB of the tool's buffers.

// The way through records: each item copied out of the input buffer, upgraded into a fresh
// record, and copied into the output buffer.
void BM_UpgradeItemsThroughRecords(benchmark::State& state) {
  const std::string input = MakeItems(static_cast<int>(kBufferItems));
  std::string output(kBufferItems * sizeof(orvane::records::ItemRecord100), '\0');
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBufferItems; ++i) {
      orvane::records::ItemRecord099 from;
      std::memcpy(static_cast<void*>(&from), input.data() + i * sizeof from, sizeof from);
      orvane::records::ItemRecord100 to;
      orvane::records::UpgradeItemRecord(from, to);
      std::memcpy(output.data() + i * sizeof to, static_cast<const void*>(&to), sizeof to);
    }
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBufferItems));
}
BENCHMARK(BM_UpgradeItemsThroughRecords);

// The way the run goes: from the input buffer straight into the output buffer, with each
// form of the upgrade this build has (0: the one the run uses).
void BM_UpgradeItemsBufferToBuffer(benchmark::State& state) {
  const auto& forms = orvane::records::ItemUpgradeForms();
  const auto index = static_cast<std::size_t>(state.range(0));
  if (index >= forms.size()) {
    state.SkipWithError("this build has no such form");
    return;
  }
  state.SetLabel(forms[index].name);
  const auto upgrade = forms[index].upgrade;
  const std::string input = MakeItems(static_cast<int>(kBufferItems));
  std::string output(kBufferItems * sizeof(orvane::records::ItemRecord100), '\0');
  const auto* from = reinterpret_cast<const unsigned char*>(input.data());
  auto* to = reinterpret_cast<unsigned char*>(output.data());
  for (auto _ : state) {
    for (std::size_t i = 0; i < kBufferItems; ++i) {
      upgrade(from + i * sizeof(orvane::records::ItemRecord099),
              to + i * sizeof(orvane::records::ItemRecord100));
    }
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBufferItems));
}
BENCHMARK(BM_UpgradeItemsBufferToBuffer)->DenseRange(0, 2);

// The same, the whole buffer's items in one call of the form's loop, as the run's batches go.
void BM_UpgradeItemsInOneCall(benchmark::State& state) {
  const auto& forms = orvane::records::ItemUpgradeForms();
  const auto index = static_cast<std::size_t>(state.range(0));
  if (index >= forms.size()) {
    state.SkipWithError("this build has no such form");
    return;
  }
  state.SetLabel(forms[index].name);
  const auto upgradeMany = forms[index].upgradeMany;
  const std::string input = MakeItems(static_cast<int>(kBufferItems));
  std::string output(kBufferItems * sizeof(orvane::records::ItemRecord100), '\0');
  const auto* from = reinterpret_cast<const unsigned char*>(input.data());
  auto* to = reinterpret_cast<unsigned char*>(output.data());
  for (auto _ : state) {
    upgradeMany(from, to, kBufferItems);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kBufferItems));
}
BENCHMARK(BM_UpgradeItemsInOneCall)->DenseRange(0, 2);

void BM_ConversionRunInMemory(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const std::string input = MakeInput(items);
  for (auto _ : state) {
    // Putting the input in place is set-up, not conversion.
    state.PauseTiming();
    orvane::testing::MemoryFileSystem fs;
    fs.Put("data", input);
    state.ResumeTiming();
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
