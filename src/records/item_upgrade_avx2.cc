// The item upgrade on 32-byte vectors (AVX2), for the x86-64 hosts that have them.
#include "records/item_upgrade_avx2.h"

#if ORVANE_ITEM_UPGRADE_AVX2
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "records/data_file_format.h"

// This file alone is built for AVX2, and nothing in it has external linkage but the two entry
// points, which run only once the processor has said it has AVX2: no function the rest of
// the program may call is ever taken from here.
// The intrinsics are x86's by choice, beside the SSE2 and portable forms.
// NOLINTBEGIN(portability-simd-intrinsics)
namespace orvane::records {
namespace {

constexpr std::size_t kVector = 32;

// Each byte's position in its field, 0 to 127, loaded 32 at a time.
alignas(32) constexpr signed char kPositions[128] = {
    0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,  11,  12,  13,  14,  15,  16,  17,  18,
    19,  20,  21,  22,  23,  24,  25,  26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,
    38,  39,  40,  41,  42,  43,  44,  45,  46,  47,  48,  49,  50,  51,  52,  53,  54,  55,  56,
    57,  58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  69,  70,  71,  72,  73,  74,  75,
    76,  77,  78,  79,  80,  81,  82,  83,  84,  85,  86,  87,  88,  89,  90,  91,  92,  93,  94,
    95,  96,  97,  98,  99,  100, 101, 102, 103, 104, 105, 106, 107, 108, 109, 110, 111, 112, 113,
    114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 127};

// The SSE2 form's method on vectors twice as wide: each 32 bytes of a field compared with
// zero at once, and those after the first zero byte cleared by a mask. A field is read and
// written in whole vectors, the last of which may reach into the fields after it but never
// past the record; the fields are written in order, each over what the one before spilled,
// and the words last.
template <std::size_t FromWidth, std::size_t ToWidth>
void CopyField(const unsigned char* from, unsigned char* to) {
  static_assert(ToWidth >= FromWidth && FromWidth < 128 && ToWidth <= 128);
  constexpr std::size_t kFromVectors = (FromWidth + kVector - 1) / kVector;
  constexpr std::size_t kToVectors = (ToWidth + kVector - 1) / kVector;
  __m256i chunks[kFromVectors];
  // Bit p of `zeros`: byte p of the field is zero; bits past the field's width dropped.
  std::uint64_t zeros[2] = {0, 0};
  for (std::size_t i = 0; i < kFromVectors; ++i) {
    chunks[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i * kVector));
    const auto found = static_cast<std::uint64_t>(static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(chunks[i], _mm256_setzero_si256()))));
    zeros[i / 2] |= found << (32 * (i % 2));
  }
  if constexpr (FromWidth < 64) {
    zeros[0] &= (std::uint64_t{1} << FromWidth) - 1;
  } else {
    zeros[1] &= (std::uint64_t{1} << (FromWidth - 64)) - 1;
  }
  const std::size_t terminator =
      zeros[0] != 0   ? static_cast<std::size_t>(__builtin_ctzll(zeros[0])) + 1
      : zeros[1] != 0 ? 64 + static_cast<std::size_t>(__builtin_ctzll(zeros[1])) + 1
                      : FromWidth;
  const __m256i limit = _mm256_set1_epi8(static_cast<char>(terminator));
  for (std::size_t i = 0; i < kToVectors; ++i) {
    __m256i out = _mm256_setzero_si256();
    if (i < kFromVectors) {
      const __m256i position =
          _mm256_load_si256(reinterpret_cast<const __m256i*>(kPositions + i * kVector));
      out = _mm256_and_si256(chunks[i], _mm256_cmpgt_epi8(limit, position));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i * kVector), out);
  }
}

// The last vector of each field stays inside the record it is read from and written to:
// text3's three vectors and text4's one in the 0.99 record, and in the 1.00 record text4's
// one ends before word3, which is written with the words last.
static_assert(offsetof(ItemRecord099, text3) + 3 * kVector <= sizeof(ItemRecord099));
static_assert(offsetof(ItemRecord099, text4) + kVector <= sizeof(ItemRecord099));
static_assert(offsetof(ItemRecord100, text3) + 3 * kVector <= sizeof(ItemRecord100));
static_assert(offsetof(ItemRecord100, text4) + kVector <= offsetof(ItemRecord100, word3));
static_assert(offsetof(ItemRecord100, word2) == offsetof(ItemRecord100, word1) + 4 &&
              offsetof(ItemRecord100, word4) == offsetof(ItemRecord100, word3) + 4 &&
              offsetof(ItemRecord099, word2) == offsetof(ItemRecord099, word1) + 4);

// The rule, field by field in order, and the words last: word1 and word2 carried over as
// stored, word3 and word4 zero.
inline void UpgradeOne(const unsigned char* from, unsigned char* to) {
  CopyField<sizeof(ItemRecord099::text1), sizeof(ItemRecord100::text1)>(
      from + offsetof(ItemRecord099, text1), to + offsetof(ItemRecord100, text1));
  CopyField<sizeof(ItemRecord099::text2), sizeof(ItemRecord100::text2)>(
      from + offsetof(ItemRecord099, text2), to + offsetof(ItemRecord100, text2));
  CopyField<sizeof(ItemRecord099::text3), sizeof(ItemRecord100::text3)>(
      from + offsetof(ItemRecord099, text3), to + offsetof(ItemRecord100, text3));
  CopyField<sizeof(ItemRecord099::text4), sizeof(ItemRecord100::text4)>(
      from + offsetof(ItemRecord099, text4), to + offsetof(ItemRecord100, text4));
  std::memcpy(to + offsetof(ItemRecord100, word1), from + offsetof(ItemRecord099, word1), 8);
  std::memset(to + offsetof(ItemRecord100, word3), 0, 8);
}

}  // namespace

void UpgradeItemAvx2(const unsigned char* from, unsigned char* to) { UpgradeOne(from, to); }

void UpgradeItemsAvx2(const unsigned char* from, unsigned char* to, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    UpgradeOne(from + i * sizeof(ItemRecord099), to + i * sizeof(ItemRecord100));
  }
}

}  // namespace orvane::records
// NOLINTEND(portability-simd-intrinsics)
#endif
