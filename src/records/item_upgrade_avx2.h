// The item upgrade on 32-byte vectors, built apart from the rest for the processors that have
// them, and called only where the processor says it does.
#ifndef ORVANE_RECORDS_ITEM_UPGRADE_AVX2_H_
#define ORVANE_RECORDS_ITEM_UPGRADE_AVX2_H_

#include <cstddef>

// Only on x86-64 with GCC or Clang, where the build gives this file -mavx2 and the processor
// can be asked. Not on Windows: there GCC does not align the stack to the 32 bytes that the
// vectors it keeps there need.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(_WIN32)
#define ORVANE_ITEM_UPGRADE_AVX2 1
#else
#define ORVANE_ITEM_UPGRADE_AVX2 0
#endif

#if ORVANE_ITEM_UPGRADE_AVX2
namespace orvane::records {

// UpgradeItemBytes and UpgradeItemsBytes on 32-byte vectors; the same bytes. Only to be called
// where __builtin_cpu_supports("avx2") holds.
void UpgradeItemAvx2(const unsigned char* from, unsigned char* to);
void UpgradeItemsAvx2(const unsigned char* from, unsigned char* to, std::size_t count);

}  // namespace orvane::records
#endif

#endif  // ORVANE_RECORDS_ITEM_UPGRADE_AVX2_H_
