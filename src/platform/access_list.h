// Extended attributes of a file and the POSIX access control list kept among them.
#ifndef ORVANE_PLATFORM_ACCESS_LIST_H_
#define ORVANE_PLATFORM_ACCESS_LIST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvane::platform {

// One extended attribute of a file: its full name ("user.comment", "system.posix_acl_access")
// and its value, as the host stores them.
struct ExtendedAttribute {
  std::string name;
  std::string value;
};

// The attribute that holds a file's POSIX access control list, where the host has one.
inline constexpr char kAccessListAttribute[] = "system.posix_acl_access";

// The permission bits (0-7) that an access control list, as stored in kAccessListAttribute,
// gives the file's owning group itself; nothing when the value cannot be read as one.
std::optional<std::uint32_t> AccessListOwningGroupBits(const std::string& value);

// One entry of a stored access control list: whom it is for (the tag: 0x01 the owner, 0x02 a
// named user, 0x04 the owning group, 0x08 a named group, 0x10 the mask, 0x20 other users), the
// user's or group's id for a named entry, and its permission bits (0-7).
struct AccessEntry {
  std::uint32_t tag = 0;
  std::uint32_t id = 0;
  std::uint32_t permissions = 0;
};
inline constexpr std::uint32_t kNamedUserTag = 0x02;
inline constexpr std::uint32_t kNamedGroupTag = 0x08;
inline constexpr std::uint32_t kMaskTag = 0x10;

// The entries of a list as stored in kAccessListAttribute; nothing when the value cannot be
// read as one.
std::optional<std::vector<AccessEntry>> AccessListEntries(const std::string& value);

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_ACCESS_LIST_H_
