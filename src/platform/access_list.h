// Extended attributes of a file and the POSIX access control list kept among them.
#ifndef ORVANE_PLATFORM_ACCESS_LIST_H_
#define ORVANE_PLATFORM_ACCESS_LIST_H_

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace orvane::platform

#endif  // ORVANE_PLATFORM_ACCESS_LIST_H_
