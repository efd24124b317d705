// The reference conversion: built from the byte builders and the format's rules, not from the
// product's records.
#include "support/reference_conversion.h"

#include "support/data_file_bytes.h"

namespace orvane::testing {

namespace {

// Reads four bytes, so the caller makes sure that many follow `offset`. The cast through unsigned
// char keeps bytes from 0x80 up from spreading their sign: FF FF FF FF gives -1.
std::int32_t LittleEndianAt(const std::string& bytes, std::size_t offset) {
  std::uint32_t u = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    u |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return static_cast<std::int32_t>(u);
}

}  // namespace

ReferenceConversion ConvertReference(const std::string& file099) {
  ReferenceConversion result;
  if (file099.size() < 4 || LittleEndianAt(file099, 0) != 102) {
    result.refused = true;
    return result;
  }
  result.output = VersionWord(103);
  std::size_t at = 4;
  // `at` never passes the end, so this unsigned subtraction cannot wrap.
  while (file099.size() - at >= 48) {
    const std::string group = file099.substr(at, 48);
    at += 48;
    result.output += group;
    result.marks += "\nM ";
    // A zero or negative count copies the group with no items after it.
    for (std::int32_t left = LittleEndianAt(group, 32); left > 0; --left) {
      // A read that finds less than a whole record still consumes what it found.
      if (file099.size() - at < 296) {
        // With 100 bytes left, `dropped` becomes 100 and `at` moves to the end, so the outer loop
        // stops and the last sum adds 0.
        result.dropped = file099.size() - at;
        at = file099.size();
        break;
      }
      const std::string item = file099.substr(at, 296);
      at += 296;
      // The item's last 8 bytes, from 288, are not carried over; eight zero bytes stand there
      // instead.
      result.output +=
          UpgradedField(item.substr(0, 80), 128) + UpgradedField(item.substr(80, 80), 128) +
          UpgradedField(item.substr(160, 90), 90) + UpgradedField(item.substr(250, 30), 30) +
          item.substr(280, 8) + std::string(8, '\0');
      result.marks += "A ";
    }
  }
  result.marks += "\n";
  result.dropped += file099.size() - at;
  return result;
}

const std::string& Sample() {
  static const std::string file = DataFile099(SampleGroups());
  return file;
}

const std::string& SampleConverted() {
  static const std::string file = ConvertReference(Sample()).output;
  return file;
}

}  // namespace orvane::testing
