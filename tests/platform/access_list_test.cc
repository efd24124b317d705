// Tests of the reading of a stored POSIX access control list.
#include "platform/access_list.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace orvane::platform {
namespace {

// Builds stored access lists byte by byte and checks which permission bits
// AccessListOwningGroupBits takes from them. The answer comes from the entry tagged 0x04; without
// one, or with bytes that are not a whole list of version 2, it is nullopt.
TEST(FileSystemNames, TheOwningGroupsBitsAreReadFromAStoredAccessList) {
  // Linux's stored form: version 2, then (tag, permissions, id) per entry, little-endian.
  const auto entry = [](unsigned tag, unsigned permissions, std::uint32_t id) {
    // The id goes low byte first: 65534 (0xFFFE) becomes FE FF 00 00.
    const char bytes[8] = {static_cast<char>(tag),         0,
                           static_cast<char>(permissions), 0,
                           static_cast<char>(id),          static_cast<char>(id >> 8),
                           static_cast<char>(id >> 16),    static_cast<char>(id >> 24)};
    return std::string(bytes, 8);
  };
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  const std::string version("\x02\0\0\0", 4);
  const std::string list = version + entry(0x01, 6, ~0u) + entry(0x02, 6, 65534) +
                           entry(0x04, 4, ~0u) + entry(0x10, 6, ~0u) + entry(0x20, 4, ~0u);
  EXPECT_EQ(AccessListOwningGroupBits(list), std::optional<std::uint32_t>(4));
  EXPECT_EQ(AccessListOwningGroupBits(version + entry(0x04, 7, ~0u)),
            std::optional<std::uint32_t>(7));
  EXPECT_EQ(AccessListOwningGroupBits(version + entry(0x01, 6, ~0u)), std::nullopt);
  EXPECT_EQ(AccessListOwningGroupBits(std::string("\x01\0\0\0", 4) + entry(0x04, 4, ~0u)),
            std::nullopt);
  // 44 bytes become 43, so the last entry is cut. The 0x04 entry at bytes 20 to 27 is still whole,
  // yet nothing is read from it.
  EXPECT_EQ(AccessListOwningGroupBits(list.substr(0, list.size() - 1)), std::nullopt);
  EXPECT_EQ(AccessListOwningGroupBits(""), std::nullopt);
}

}  // namespace
}  // namespace orvane::platform
