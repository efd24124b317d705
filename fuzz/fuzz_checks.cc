// The fuzzers' properties, written from the format's rules rather than with the product's types.
#include "fuzz/fuzz_checks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "converter/conversion_run.h"
#include "records/data_file_format.h"
#include "support/data_file_bytes.h"
#include "support/mark_recorder.h"
#include "support/memory_file_system.h"
#include "support/reference_conversion.h"

namespace orvane::fuzzing {
namespace {

// Where one text lies in each record: offset and width in the 0.99 item, then in the 1.00 item.
struct TextField {
  std::size_t from;
  std::size_t fromWidth;
  std::size_t to;
  std::size_t toWidth;
};

// The first two texts grow by 48 bytes each, so what follows them moves by 96: offset 160 becomes
// 256, and 250 becomes 346.
constexpr TextField kTextFields[] = {
    {0, 80, 0, 128}, {80, 80, 128, 128}, {160, 90, 256, 90}, {250, 30, 346, 30}};

}  // namespace

std::string CheckItemUpgrade(const std::uint8_t* data, std::size_t size) {
  unsigned char in[296] = {};
  std::memcpy(in, data, size < sizeof in ? size : sizeof in);
  records::ItemRecord099 from;
  std::memcpy(&from, in, sizeof in);
  records::ItemRecord100 to;
  records::UpgradeItemRecord(from, to);
  // The result is checked as plain bytes, so a field at a wrong offset shows up too.
  unsigned char out[392];
  std::memcpy(out, &to, sizeof out);

  for (const TextField& field : kTextFields) {
    bool ended = false;
    for (std::size_t i = 0; i < field.toWidth; ++i) {
      // Bytes are carried up to the text's first zero, and the rest of the wider field must be
      // zero: 'a', 'b', 0, 'c' becomes 'a', 'b' and zeros. A text that fills all its 80 bytes gets
      // zeros from byte 80 on.
      const unsigned char expected = ended || i >= field.fromWidth ? 0 : in[field.from + i];
      if (out[field.to + i] != expected) {
        return "text field at 1.00 offset " + std::to_string(field.to) + ", byte " +
               std::to_string(i) + " differs";
      }
      if (i < field.fromWidth && in[field.from + i] == 0) ended = true;
    }
  }
  // Both words sit right after the last text: 250 + 30 = 280 in the old item, 346 + 30 = 376 in
  // the new one.
  if (std::memcmp(out + 376, in + 280, 8) != 0) return "word1 or word2 not carried";
  for (std::size_t i = 384; i < 392; ++i) {
    if (out[i] != 0) return "word3 or word4 not zero";
  }
  // Every form of the rule on stored bytes, into a room that held something else, gives
  // the bytes the rule gave.
  for (const records::ItemUpgradeForm& form : records::ItemUpgradeForms()) {
    unsigned char room[392];
    // A byte that a form leaves unwritten keeps this filling and differs from the rule's result,
    // unless that byte happens to be 0xa5.
    std::memset(room, 0xa5, sizeof room);
    form.upgrade(in, room);
    if (std::memcmp(room, out, sizeof room) != 0)
      return std::string("the ") + form.name + " form differs";
    // Filled afresh with other bits, so that what the single call wrote cannot pass for the loop's
    // work.
    std::memset(room, 0x5a, sizeof room);
    form.upgradeMany(in, room, 1);
    if (std::memcmp(room, out, sizeof room) != 0)
      return std::string("the ") + form.name + " form's loop differs";
  }
  return std::string();
}

std::string CheckConversion(const std::uint8_t* data, std::size_t size) {
  std::string file;
  // The first byte only makes the choice and never enters the file: 03 41 gives 66 00 00 00 41,
  // while 02 41 gives 41 alone. Empty input gives an empty file.
  if (size > 0 && (data[0] & 1) != 0) file.assign("\x66\0\0\0", 4);
  if (size > 0) file.append(reinterpret_cast<const char*>(data + 1), size - 1);

  testing::MemoryFileSystem fs;
  fs.Put("data.ov", file);
  testing::MarkRecorder marks;
  const converter::ConversionOutcome outcome = converter::ConvertDataFile("data.ov", marks, fs);
  const testing::ReferenceConversion expected = testing::ConvertReference(file);

  if (expected.refused) {
    if (outcome.status != converter::ConversionStatus::kRefused) return "not refused";
    // The original must be the only name left, so a stray backup or temporary file fails here as
    // well.
    if (fs.Names() != std::vector<std::string>{"data.ov"} || fs.Content("data.ov") != file ||
        !marks.marks.empty()) {
      return "a refused file produced output";
    }
    return std::string();
  }
  if (outcome.status != converter::ConversionStatus::kConverted) return "not converted";
  if (fs.Content("data.ov") != expected.output) {
    return "the converted file differs from the reference";
  }
  if (fs.Content(converter::kBackupFileName) != file) return "the backup is not the original";
  if (marks.marks != expected.marks) return "the progress marks differ from the reference";
  // Stays 0 without such a warning, so both a missing warning and a needless one are caught.
  std::uint64_t dropped = 0;
  for (const converter::Warning& warning : outcome.warnings) {
    if (warning.kind == converter::WarningKind::kDroppedBytes) dropped = warning.bytes;
  }
  if (dropped != expected.dropped) {
    return "dropped " + std::to_string(dropped) + " bytes, expected " +
           std::to_string(expected.dropped);
  }
  return std::string();
}

void AbortOnProblem(const char* target, const std::string& problem) {
  if (problem.empty()) return;
  std::fprintf(stderr, "%s: %s\n", target, problem.c_str());
  std::abort();
}

}  // namespace orvane::fuzzing
