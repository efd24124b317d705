// The folding of names held to a real exFAT volume's own up-case table, as mkfs.exfat writes it:
// every character of one or two bytes against every other.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "platform/names.h"
#include "support/host_mounts.h"
#include "support/scratch_directory.h"

namespace orvane::platform {
namespace {

std::uint64_t Little(const std::string& bytes, std::uint64_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(
                             bytes[static_cast<std::size_t>(at) + static_cast<std::size_t>(i)]);
  }
  return value;
}

// The volume's up-case table, one capital for each of the 65536 characters, read as the
// format lays it out: the boot sector tells where the cluster heap and the root directory are,
// the root directory's entry of type 0x82 where the table is, and a 0xFFFF in the table stands
// for the next number's count of characters that are their own capitals. Empty where the image
// does not read so.
std::vector<std::uint32_t> UpCaseTableOf(const std::string& image, std::string* why) {
  std::vector<std::uint32_t> table;
  if (image.size() < 512 || image.compare(3, 8, "EXFAT   ") != 0) {
    *why = "not an exFAT boot sector";
    return table;
  }
  const std::uint64_t sector = std::uint64_t{1} << Little(image, 108, 1);
  const std::uint64_t cluster = sector << Little(image, 109, 1);
  const std::uint64_t heap = Little(image, 88, 4) * sector;
  const auto clusterAt = [&](std::uint64_t n) { return heap + (n - 2) * cluster; };
  const std::uint64_t root = clusterAt(Little(image, 96, 4));
  for (std::uint64_t entry = root; entry + 32 <= root + cluster && entry + 32 <= image.size();
       entry += 32) {
    if (static_cast<unsigned char>(image[static_cast<std::size_t>(entry)]) != 0x82) continue;
    const std::uint64_t start = clusterAt(Little(image, entry + 20, 4));
    const std::uint64_t length = Little(image, entry + 24, 8);
    if (start + length > image.size()) break;
    for (std::uint64_t at = start; at + 2 <= start + length; at += 2) {
      const std::uint64_t value = Little(image, at, 2);
      if (value == 0xFFFF && at + 4 <= start + length) {
        at += 2;
        for (std::uint64_t n = Little(image, at, 2); n > 0; --n) {
          table.push_back(static_cast<std::uint32_t>(table.size()));
        }
      } else {
        table.push_back(static_cast<std::uint32_t>(value));
      }
    }
    if (table.size() != 0x10000) {
      *why = "the up-case table holds " + std::to_string(table.size()) + " characters";
      table.clear();
    }
    return table;
  }
  *why = "no up-case table in the root directory";
  return table;
}

std::string Utf8(std::uint32_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  return {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
}

TEST(ExfatCase, NamesFoldAsARealVolumesUpCaseTableFoldsThem) {
  if (!testing::HaveProgram("mkfs.exfat")) GTEST_SKIP() << "needs mkfs.exfat (exfatprogs)";
  testing::ScratchDirectory scratch;
  const std::string path = scratch.PathOf("volume.img");
  std::error_code error;
  { std::ofstream(path, std::ios::binary).put('\0'); }
  std::filesystem::resize_file(path, 8u << 20, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(std::system(("mkfs.exfat '" + path + "' >/dev/null 2>&1").c_str()), 0);
  std::ifstream in(path, std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  const std::vector<std::uint32_t> table = UpCaseTableOf(image, &why);
  ASSERT_FALSE(table.empty()) << why;
  // The table's own word on the letters a folding most easily gets wrong: final sigma is sigma's
  // small letter, and z is the last of the Latin ones.
  ASSERT_EQ(table[0x3C2], 0x3A3u);
  ASSERT_EQ(table['z'], static_cast<std::uint32_t>('Z'));

  // Every character of one or two bytes but NUL and '/', which no name holds, against every
  // other: alike exactly where the table gives them one capital. A character whose capital
  // takes three bytes is taken for any such character, and is left out here.
  std::vector<std::uint32_t> characters;
  for (std::uint32_t c = 1; c < 0x800; ++c) {
    if (c != '/' && table[c] < 0x800) characters.push_back(c);
  }
  std::vector<std::string> names;
  for (const std::uint32_t c : characters) names.push_back(Utf8(c));
  int wrong = 0;
  std::string firstWrong;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    for (std::size_t j = 0; j < characters.size(); ++j) {
      const std::uint32_t a = characters[i];
      const std::uint32_t b = characters[j];
      const bool alike = table[a] == table[b];
      if (SpellsName(names[i], names[j]) == alike) continue;
      if (++wrong <= 10) {
        firstWrong += "\n  U+" + std::to_string(a) + " and U+" + std::to_string(b) + " (decimal) " +
                      (alike ? "taken apart" : "taken alike");
      }
    }
  }
  EXPECT_EQ(wrong, 0) << firstWrong;
}

}  // namespace
}  // namespace orvane::platform
