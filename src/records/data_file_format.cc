// The rule that turns a 0.99 item record into a 1.00 item record.
#include "records/data_file_format.h"

#include "records/item_upgrade_avx2.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
struct ByteFields {
  template <std::size_t FromWidth, std::size_t ToWidth>
  static void Copy(const unsigned char* from, unsigned char* to) {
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
};

void CopyWords(const unsigned char* from, unsigned char* to) {
  // word1 and word2 are carried over as stored; word3 and word4 start at zero in 1.00.
  std::memcpy(to + offsetof(ItemRecord100, word1), from + offsetof(ItemRecord099, word1), 8);
  std::memset(to + offsetof(ItemRecord100, word3), 0, 8);
}

#if defined(__SSE2__)
// The intrinsics below are x86's by choice: this form exists only where SSE2 does, beside the
// portable one that every other host uses.
// NOLINTBEGIN(portability-simd-intrinsics)

// The same rule on 16-byte vectors: each 16 bytes of a field are compared with zero at once,
// and those after the first zero byte cleared by a mask, with no search and no byte loop.
// A field is read and written in whole vectors: the last one of a field may reach into the
// fields after it, but never past the record (text4 ends 14 bytes before the end of the
// 0.99 record), and the fields are written in order, each over what the one before spilled,
// with word1 to word4 last.
constexpr std::size_t kVector = 16;

// Each byte's position in its field, 0 to 127, loaded 16 at a time.
alignas(16) constexpr signed char kPositions[128] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,
    19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,
    38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,
    57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,
    76,  77,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

struct VectorFields {
  template <std::size_t FromWidth, std::size_t ToWidth>
  static void Copy(const unsigned char* from, unsigned char* to) {
    static_assert(FromWidth < 128, "positions must fit a signed byte, and `zeros` 128 bits");
    constexpr std::size_t kFromVectors = (FromWidth + kVector - 1) / kVector;
    constexpr std::size_t kToVectors = (ToWidth + kVector - 1) / kVector;
    __m128i chunks[kFromVectors];
    // Bit p of `zeros`: byte p of the field is zero; all vectors are looked at, with no branch
    // on what they hold, and bits past the field's width dropped.
    std::uint64_t zeros[2] = {0, 0};
    for (std::size_t i = 0; i < kFromVectors; ++i) {
      chunks[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i * kVector));
      const auto found = static_cast<std::uint64_t>(
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunks[i], _mm_setzero_si128()))));
      zeros[i / 4] |= found << (16 * (i % 4));
    }
    if constexpr (FromWidth < 64) {
      zeros[0] &= (std::uint64_t{1} << FromWidth) - 1;
    } else {
      zeros[1] &= (std::uint64_t{1} << (FromWidth - 64)) - 1;
    }
    // Copied up to and including the first zero byte, or whole.
    const std::size_t terminator =
        zeros[0] != 0   ? static_cast<std::size_t>(__builtin_ctzll(zeros[0])) + 1
        : zeros[1] != 0 ? 64 + static_cast<std::size_t>(__builtin_ctzll(zeros[1])) + 1
                        : FromWidth;
    // Bytes before `terminator` are kept, the rest of each vector cleared.
    const __m128i limit = _mm_set1_epi8(static_cast<char>(terminator));
    for (std::size_t i = 0; i < kToVectors; ++i) {
      __m128i out = _mm_setzero_si128();
      if (i < kFromVectors) {
        const __m128i position =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(kPositions + i * kVector));
        out = _mm_and_si128(chunks[i], _mm_cmplt_epi8(position, limit));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i * kVector), out);
    }
  }
};

// The last vector of each field stays inside the record it is read from and written to.
static_assert(offsetof(ItemRecord099, text4) + 2 * kVector <= sizeof(ItemRecord099));
static_assert(offsetof(ItemRecord100, text4) + 2 * kVector <= offsetof(ItemRecord100, word3));
static_assert(offsetof(ItemRecord099, text3) + 6 * kVector <= sizeof(ItemRecord099));
// NOLINTEND(portability-simd-intrinsics)
#endif

// The rule, field by field, with `Fields::Copy` as the way a text field is copied; the fields
// in order, since a vector copy may spill into the next field, and the words last.
template <typename Fields>
void UpgradeItem(const unsigned char* from, unsigned char* to) {
  Fields::template Copy<sizeof(ItemRecord099::text1), sizeof(ItemRecord100::text1)>(
      from + offsetof(ItemRecord099, text1), to + offsetof(ItemRecord100, text1));
  Fields::template Copy<sizeof(ItemRecord099::text2), sizeof(ItemRecord100::text2)>(
      from + offsetof(ItemRecord099, text2), to + offsetof(ItemRecord100, text2));
  Fields::template Copy<sizeof(ItemRecord099::text3), sizeof(ItemRecord100::text3)>(
      from + offsetof(ItemRecord099, text3), to + offsetof(ItemRecord100, text3));
  Fields::template Copy<sizeof(ItemRecord099::text4), sizeof(ItemRecord100::text4)>(
      from + offsetof(ItemRecord099, text4), to + offsetof(ItemRecord100, text4));
  CopyWords(from, to);
}

// The rule on items one after the other, in one loop: one call for the lot.
template <typename Fields>
void UpgradeItems(const unsigned char* from, unsigned char* to, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    UpgradeItem<Fields>(from + i * sizeof(ItemRecord099), to + i * sizeof(ItemRecord100));
  }
}

}  // namespace

const std::vector<ItemUpgradeForm>& ItemUpgradeForms() {
  static const std::vector<ItemUpgradeForm> forms = [] {
    std::vector<ItemUpgradeForm> all;
#if ORVANE_ITEM_UPGRADE_AVX2
    // Asked of the processor once; the form is there only where it can run.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) all.push_back({"avx2", UpgradeItemAvx2, UpgradeItemsAvx2});
#endif
#if defined(__SSE2__)
    all.push_back({"sse2", UpgradeItem<VectorFields>, UpgradeItems<VectorFields>});
#endif
    all.push_back({"portable", UpgradeItem<ByteFields>, UpgradeItems<ByteFields>});
    return all;
  }();
  return forms;
}

namespace {

// The form the run uses: the first of those this build and this processor have.
const ItemUpgradeForm& Chosen() {
  static const ItemUpgradeForm chosen = ItemUpgradeForms().front();
  return chosen;
}

}  // namespace

void UpgradeItemBytes(const unsigned char* from, unsigned char* to) { Chosen().upgrade(from, to); }

void UpgradeItemsBytes(const unsigned char* from, unsigned char* to, std::size_t count) {
  Chosen().upgradeMany(from, to, count);
}

// The record form is the stored form (see the layout checks in the header), so the one rule
// serves both.
void UpgradeItemRecord(const ItemRecord099& from, ItemRecord100& to) {
  UpgradeItemBytes(reinterpret_cast<const unsigned char*>(&from),
                   reinterpret_cast<unsigned char*>(&to));
}

}  // namespace orvane::records
