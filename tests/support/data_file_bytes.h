// Builds data files of both formats byte by byte, independently of the product's record types.
#ifndef ORVANE_TESTS_SUPPORT_DATA_FILE_BYTES_H_
#define ORVANE_TESTS_SUPPORT_DATA_FILE_BYTES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::testing {

// Four bytes, least significant first.
std::string LittleEndian32(std::int32_t value);

// `content` cut to `width`, or padded to it with zero bytes. Text fields are given as their
// raw bytes, so a test can put anything after a terminator, or leave the terminator out.
std::string Field(const std::string& content, std::size_t width);

// The 1.00 form of a 0.99 text field: its bytes up to and including the first zero byte, or
// all of them when it has none, then zero bytes up to `width`.
std::string UpgradedField(const std::string& field099, std::size_t width);

struct Group {
  std::string text;       // Raw bytes of the 30-byte text field.
  std::string alignment;  // The two bytes after it.
  std::int32_t itemCount = 0;
  std::int32_t word2 = 0;
  std::int32_t word3 = 0;
  std::int32_t word4 = 0;
};

struct Item {
  std::string text1;  // Raw bytes of each text field, as stored in the 0.99 record.
  std::string text2;
  std::string text3;
  std::string text4;
  std::int32_t word1 = 0;
  std::int32_t word2 = 0;
  std::int32_t word3 = 0;
  std::int32_t word4 = 0;
};

std::string VersionWord(std::int32_t value);
std::string GroupBytes(const Group& group);  // 48 bytes.
std::string Item099Bytes(const Item& item);  // 296 bytes.
std::string Item100Bytes(const Item& item);  // 392 bytes: what the upgrade must make of it.

// A group as stored in a file, with the items that really follow it.
struct GroupWithItems {
  Group group;
  std::vector<Item> items;
};

// A whole 0.99 file, and the whole 1.00 file that converting it must give.
std::string DataFile099(const std::vector<GroupWithItems>& groups);
std::string DataFile100(const std::vector<GroupWithItems>& groups);

// A small file of three groups (two items, none, three) with junk after terminators,
// unterminated fields, negative words and line-end bytes inside fields.
std::vector<GroupWithItems> SampleGroups();

// One group of `itemCount` short items: a file as large as a test needs.
std::vector<GroupWithItems> ManyItems(std::int32_t itemCount);

}  // namespace orvane::testing

#endif  // ORVANE_TESTS_SUPPORT_DATA_FILE_BYTES_H_
