// The rule that turns a 0.99 item record into a 1.00 item record.
#include "records/data_file_format.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane::records {
namespace {

// The text fields fill the 1.00 record up to `word1`, and `word1` and `word2` lie side by side
// in both formats, as do `word3` and `word4`: together with the fields above, every byte of
// the 1.00 record is written.
static_assert(offsetof(ItemRecord100, text4) + sizeof(ItemRecord100::text4) ==
              offsetof(ItemRecord100, word1));
static_assert(offsetof(ItemRecord099, word2) == offsetof(ItemRecord099, word1) + 4);
static_assert(offsetof(ItemRecord100, word2) == offsetof(ItemRecord100, word1) + 4);
static_assert(offsetof(ItemRecord100, word3) == offsetof(ItemRecord100, word2) + 4);
static_assert(offsetof(ItemRecord100, word4) == offsetof(ItemRecord100, word3) + 4);
static_assert(offsetof(ItemRecord100, word4) + 4 == sizeof(ItemRecord100));

// Copies zero-terminated text from a field into a field at least as wide, up to and including
// its first zero byte, or to the end of the source field when it holds none, and zeroes the
// rest of the wider field. The whole field is copied in one block of known size and the wider
// field's end zeroed, both cheap; only the bytes after the terminator then need a search and
// a clear. Nothing outside the two fields is read or written.
template <std::size_t FromWidth, std::size_t ToWidth>
inline void CopyTextBytes(const unsigned char* from, unsigned char* to) {
  static_assert(ToWidth >= FromWidth, "a 1.00 text field is never narrower than its 0.99 field");
  std::memcpy(to, from, FromWidth);
  std::memset(to + FromWidth, 0, ToWidth - FromWidth);
  const void* terminator = std::memchr(from, 0, FromWidth);
  if (terminator != nullptr) {
    const std::size_t length =
        static_cast<std::size_t>(static_cast<const unsigned char*>(terminator) - from) + 1;
    std::memset(to + length, 0, FromWidth - length);
  }
}

}  // namespace

void UpgradeItemBytes(const unsigned char* from, unsigned char* to) {
  CopyTextBytes<sizeof(ItemRecord099::text1), sizeof(ItemRecord100::text1)>(
      from + offsetof(ItemRecord099, text1), to + offsetof(ItemRecord100, text1));
  CopyTextBytes<sizeof(ItemRecord099::text2), sizeof(ItemRecord100::text2)>(
      from + offsetof(ItemRecord099, text2), to + offsetof(ItemRecord100, text2));
  CopyTextBytes<sizeof(ItemRecord099::text3), sizeof(ItemRecord100::text3)>(
      from + offsetof(ItemRecord099, text3), to + offsetof(ItemRecord100, text3));
  CopyTextBytes<sizeof(ItemRecord099::text4), sizeof(ItemRecord100::text4)>(
      from + offsetof(ItemRecord099, text4), to + offsetof(ItemRecord100, text4));
  // word1 and word2 are carried over as stored; word3 and word4 start at zero in 1.00.
  std::memcpy(to + offsetof(ItemRecord100, word1), from + offsetof(ItemRecord099, word1), 8);
  std::memset(to + offsetof(ItemRecord100, word3), 0, 8);
}

// The record form is the stored form (see the layout checks in the header), so the one rule
// serves both.
void UpgradeItemRecord(const ItemRecord099& from, ItemRecord100& to) {
  UpgradeItemBytes(reinterpret_cast<const unsigned char*>(&from),
                   reinterpret_cast<unsigned char*>(&to));
}

}  // namespace orvane::records
