// The Orvane data file's records in the 0.99 and 1.00 formats, its version words, and the item
// upgrade.
#ifndef ORVANE_RECORDS_DATA_FILE_FORMAT_H_
#define ORVANE_RECORDS_DATA_FILE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "records/little_endian.h"

namespace orvane::records {

// The first four bytes of a data file tell its format.
inline constexpr std::int32_t kVersionWord099 = 102;
inline constexpr std::int32_t kVersionWord100 = 103;
inline constexpr std::size_t kVersionWordSize = sizeof(LittleEndianInt32);

// Opens every group in both formats; `itemCount` tells how many item records follow it.
// Every member starts as zero bytes, the two alignment bytes included, so that no byte of
// memory can ever reach a file through a record that was not read whole.
struct GroupRecord {
  unsigned char text[30] = {};
  unsigned char alignment[2] = {};
  LittleEndianInt32 itemCount;
  LittleEndianInt32 word2;
  LittleEndianInt32 word3;
  LittleEndianInt32 word4;
};

// One item of a 0.99 data file.
struct ItemRecord099 {
  unsigned char text1[80] = {};
  unsigned char text2[80] = {};
  unsigned char text3[90] = {};
  unsigned char text4[30] = {};
  LittleEndianInt32 word1;
  LittleEndianInt32 word2;
  LittleEndianInt32 word3;
  LittleEndianInt32 word4;
};

// One item of a 1.00 data file: `text1` and `text2` are wider than in 0.99.
struct ItemRecord100 {
  unsigned char text1[128] = {};
  unsigned char text2[128] = {};
  unsigned char text3[90] = {};
  unsigned char text4[30] = {};
  LittleEndianInt32 word1;
  LittleEndianInt32 word2;
  LittleEndianInt32 word3;
  LittleEndianInt32 word4;
};

// Each record is read and written as one block, so its memory layout must be the disk layout.
static_assert(sizeof(GroupRecord) == 48);
static_assert(offsetof(GroupRecord, text) == 0);
static_assert(offsetof(GroupRecord, alignment) == 30);
static_assert(offsetof(GroupRecord, itemCount) == 32);
static_assert(offsetof(GroupRecord, word2) == 36);
static_assert(offsetof(GroupRecord, word3) == 40);
static_assert(offsetof(GroupRecord, word4) == 44);

static_assert(sizeof(ItemRecord099) == 296);
static_assert(offsetof(ItemRecord099, text1) == 0);
static_assert(offsetof(ItemRecord099, text2) == 80);
static_assert(offsetof(ItemRecord099, text3) == 160);
static_assert(offsetof(ItemRecord099, text4) == 250);
static_assert(offsetof(ItemRecord099, word1) == 280);
static_assert(offsetof(ItemRecord099, word2) == 284);
static_assert(offsetof(ItemRecord099, word3) == 288);
static_assert(offsetof(ItemRecord099, word4) == 292);

static_assert(sizeof(ItemRecord100) == 392);
static_assert(offsetof(ItemRecord100, text1) == 0);
static_assert(offsetof(ItemRecord100, text2) == 128);
static_assert(offsetof(ItemRecord100, text3) == 256);
static_assert(offsetof(ItemRecord100, text4) == 346);
static_assert(offsetof(ItemRecord100, word1) == 376);
static_assert(offsetof(ItemRecord100, word2) == 380);
static_assert(offsetof(ItemRecord100, word3) == 384);
static_assert(offsetof(ItemRecord100, word4) == 388);

static_assert(std::is_trivially_copyable_v<GroupRecord> && std::is_standard_layout_v<GroupRecord>);
static_assert(std::is_trivially_copyable_v<ItemRecord099> &&
              std::is_standard_layout_v<ItemRecord099>);
static_assert(std::is_trivially_copyable_v<ItemRecord100> &&
              std::is_standard_layout_v<ItemRecord100>);

// Fills `to`, which the caller passes freshly constructed, from the 0.99 item `from`.
// Each text field is copied up to and including its first zero byte; a field with no zero
// byte is copied to its full width and no further. `word1` and `word2` are carried over,
// `word3` and `word4` stay zero.
void UpgradeItemRecord(const ItemRecord099& from, ItemRecord100& to);

// The same rule on records in their stored form, for a conversion that goes from the input
// buffer straight into the output buffer: `from` points to the `sizeof(ItemRecord099)` bytes
// of a 0.99 item, `to` to room for the `sizeof(ItemRecord100)` bytes of the 1.00 item. Every
// byte of `to` is written, the rest of each wider field and `word3` and `word4` with zeros,
// so that whatever the room held before, nothing of it reaches the file.
void UpgradeItemBytes(const unsigned char* from, unsigned char* to);

// UpgradeItemBytes on `count` items that lie one after the other: `from` points to
// `count * sizeof(ItemRecord099)` bytes, `to` to room for `count * sizeof(ItemRecord100)`.
// One call for many items, so that a large file's items cost the rule and no call each.
void UpgradeItemsBytes(const unsigned char* from, unsigned char* to, std::size_t count);

// Every form of UpgradeItemBytes this build and this processor have, the one it uses first:
// on x86-64 one on 32-byte vectors where the processor has AVX2 (not in the Windows build),
// one on 16-byte vectors (SSE2), and everywhere the portable one. All give the same bytes.
struct ItemUpgradeForm {
  const char* name;
  void (*upgrade)(const unsigned char* from, unsigned char* to);
  // The same form on `count` items one after the other, as UpgradeItemsBytes.
  void (*upgradeMany)(const unsigned char* from, unsigned char* to, std::size_t count);
};
const std::vector<ItemUpgradeForm>& ItemUpgradeForms();

}  // namespace orvane::records

#endif  // ORVANE_RECORDS_DATA_FILE_FORMAT_H_
