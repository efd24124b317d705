// Reading the POSIX access control list that the host keeps as an extended attribute.
#include "platform/access_list.h"

#include <cstddef>
#include <vector>

namespace orvane::platform {

std::optional<std::vector<AccessEntry>> AccessListEntries(const std::string& value) {
  // Linux stores a list as a little-endian version word (2), then entries of a 16-bit tag,
  // 16-bit permission bits and a 32-bit id.
  constexpr std::size_t kHeader = 4;
  constexpr std::size_t kEntry = 8;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(value[i]));
  };
  if (value.size() < kHeader || (value.size() - kHeader) % kEntry != 0) return std::nullopt;
  if ((byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24) != 2) return std::nullopt;
  std::vector<AccessEntry> entries;
  for (std::size_t at = kHeader; at < value.size(); at += kEntry) {
    AccessEntry entry;
    entry.tag = byte(at) | byte(at + 1) << 8;
    entry.permissions = (byte(at + 2) | byte(at + 3) << 8) & 07;
    entry.id = byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 | byte(at + 7) << 24;
    entries.push_back(entry);
  }
  return entries;
}

std::optional<std::uint32_t> AccessListOwningGroupBits(const std::string& value) {
  constexpr std::uint32_t kOwningGroupTag = 0x04;
  const std::optional<std::vector<AccessEntry>> entries = AccessListEntries(value);
  if (!entries) return std::nullopt;
  for (const AccessEntry& entry : *entries) {
    if (entry.tag == kOwningGroupTag) return entry.permissions;
  }
  return std::nullopt;
}

}  // namespace orvane::platform
