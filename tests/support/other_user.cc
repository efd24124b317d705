// Another user for the tool, and an access list in its stored form.
#include "support/other_user.h"

#ifndef _WIN32
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

#include <gtest/gtest.h>

#include "support/run_tool.h"

namespace orvane::testing {

#ifndef _WIN32
// Groups are given up before the user, since after setuid the process no longer has the right to
// change them. Any failure ends the child with 125 before exec, so the tool never starts as root.
void BecomeNobody() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0)
    ::_exit(125);
}

std::string ToolCopyForAnyone(const ScratchDirectory& bin) {
  EXPECT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  const std::string tool = bin.PathOf("orvane-upgrade");
  // Throws if the name already exists, so each directory takes one copy.
  std::filesystem::copy_file(ToolPath(), tool);
  EXPECT_EQ(::chmod(tool.c_str(), 0755), 0);
  return tool;
}
#endif

// Only the low byte of the tag and permissions is kept. An id of 65534 (0xFFFE) becomes FE FF 00
// 00.
void AppendAccessListEntry(std::string* list, unsigned tag, unsigned permissions,
                           std::uint32_t id) {
  // Little-endian, as the kernel stores it: a 16-bit tag, 16-bit permissions, a 32-bit id.
  const char bytes[8] = {static_cast<char>(tag),         0,
                         static_cast<char>(permissions), 0,
                         static_cast<char>(id),          static_cast<char>(id >> 8),
                         static_cast<char>(id >> 16),    static_cast<char>(id >> 24)};
  list->append(bytes, 8);
}

std::string AccessListBytes(unsigned group) {
  // The explicit length keeps the zeros, which would otherwise end the string.
  std::string list("\x02\0\0\0", 4);
  const auto entry = [&](unsigned tag, unsigned permissions, std::uint32_t id) {
    AppendAccessListEntry(&list, tag, permissions, id);
  };
  // Entries stay in ascending tag order, which the kernel requires; five of them make 4 + 5 * 8 =
  // 44 bytes.
  entry(0x01, 6, ~0u);
  entry(0x02, 6, kNobody);
  entry(0x04, group, ~0u);
  entry(0x10, 6, ~0u);
  entry(0x20, 4, ~0u);
  return list;
}

}  // namespace orvane::testing
