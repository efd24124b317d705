// Reading the POSIX access control list that the host keeps as an extended attribute.
#include "platform/access_list.h"

#include <cstddef>

namespace orvane::platform {

std::optional<std::uint32_t> AccessListOwningGroupBits(const std::string& value) {
  // Linux stores a list as a little-endian version word (2), then entries of a 16-bit tag,
  // 16-bit permission bits and a 32-bit id; the owning group's entry has tag 0x04.
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  constexpr unsigned kOwningGroupTag = 0x04;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(value[i]));
  };
  if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0) return std::nullopt;
  if ((byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) != 2) return std::nullopt;
  for (std::size_t at = kHeader; at < value.size(); at += kEntry) {
    const std::uint32_t tag = byte(at) | byte(at + 1) << 8;
    if (tag == kOwningGroupTag) return (byte(at + 2) | byte(at + 3) << 8) & 07;
  }
  return std::nullopt;
}

}  // namespace orvane::platform
