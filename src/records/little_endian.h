// A 32-bit signed integer stored as four little-endian bytes, so a record's memory is its disk
// form.
#ifndef ORVANE_RECORDS_LITTLE_ENDIAN_H_
#define ORVANE_RECORDS_LITTLE_ENDIAN_H_

#include <cstdint>

namespace orvane::records {

// The data file's integers are little-endian on every host. Keeping them as bytes, and
// converting only when a value is asked for, means a record can be moved to and from the
// file as one block on a big-endian host too, and that the type has no alignment needs.
struct LittleEndianInt32 {
  unsigned char bytes[4] = {};

  constexpr std::int32_t Get() const {
    const std::uint32_t value =
        static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
        static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
    // Two's complement is what the file stores; the conversion is well defined from C++20
    // on and is what every supported compiler does in C++17.
    return static_cast<std::int32_t>(value);
  }

  constexpr void Set(std::int32_t signedValue) {
    const auto value = static_cast<std::uint32_t>(signedValue);
    bytes[0] = static_cast<unsigned char>(value);
    bytes[1] = static_cast<unsigned char>(value >> 8);
    bytes[2] = static_cast<unsigned char>(value >> 16);
    bytes[3] = static_cast<unsigned char>(value >> 24);
  }
};

static_assert(sizeof(LittleEndianInt32) == 4, "a stored integer is exactly four bytes");
static_assert(alignof(LittleEndianInt32) == 1, "a stored integer needs no alignment");

}  // namespace orvane::records

#endif  // ORVANE_RECORDS_LITTLE_ENDIAN_H_
