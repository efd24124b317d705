// Independent byte builders for data files.
#include "support/data_file_bytes.h"

namespace orvane::testing {

// Builds whole data files in two formats as byte strings: a version word, then each group's bytes
// followed by those of its items. Field and LittleEndian32 make the pieces, which the group and
// item builders join in stored order; DataFile099 and DataFile100 walk the same groups and differ
// in the version word and the item builder. The item count written comes from the group, not from
// the length of its item list, so whoever fills the groups keeps the two equal, as ManyItems and
// SampleGroups do.
std::string LittleEndian32(std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return bytes;
}

std::string Field(const std::string& content, std::size_t width) {
  std::string field = content.substr(0, width);
  field.resize(width, '\0');
  return field;
}

std::string UpgradedField(const std::string& field099, std::size_t width) {
  const std::size_t zero = field099.find('\0');
  // The zero byte itself is kept: of "Kettle", a zero and "old name", 7 bytes stay and Field turns
  // the rest into zeros.
  const std::string kept = zero == std::string::npos ? field099 : field099.substr(0, zero + 1);
  return Field(kept, width);
}

std::string VersionWord(std::int32_t value) { return LittleEndian32(value); }

std::string GroupBytes(const Group& group) {
  return Field(group.text, 30) + Field(group.alignment, 2) + LittleEndian32(group.itemCount) +
         LittleEndian32(group.word2) + LittleEndian32(group.word3) + LittleEndian32(group.word4);
}

std::string Item099Bytes(const Item& item) {
  return Field(item.text1, 80) + Field(item.text2, 80) + Field(item.text3, 90) +
         Field(item.text4, 30) + LittleEndian32(item.word1) + LittleEndian32(item.word2) +
         LittleEndian32(item.word3) + LittleEndian32(item.word4);
}

std::string Item100Bytes(const Item& item) {
  // Each text is first brought to its 0.99 width, so an overlong one is cut there and not at the
  // wider field: 80 letters give 80 letters and 48 zero bytes. The last two words are written as 0
  // whatever the item holds.
  return UpgradedField(Field(item.text1, 80), 128) + UpgradedField(Field(item.text2, 80), 128) +
         UpgradedField(Field(item.text3, 90), 90) + UpgradedField(Field(item.text4, 30), 30) +
         LittleEndian32(item.word1) + LittleEndian32(item.word2) + LittleEndian32(0) +
         LittleEndian32(0);
}

std::string DataFile099(const std::vector<GroupWithItems>& groups) {
  std::string bytes = VersionWord(102);
  for (const GroupWithItems& g : groups) {
    bytes += GroupBytes(g.group);
    for (const Item& item : g.items) bytes += Item099Bytes(item);
  }
  return bytes;
}

std::string DataFile100(const std::vector<GroupWithItems>& groups) {
  std::string bytes = VersionWord(103);
  for (const GroupWithItems& g : groups) {
    bytes += GroupBytes(g.group);
    for (const Item& item : g.items) bytes += Item100Bytes(item);
  }
  return bytes;
}

std::vector<GroupWithItems> ManyItems(std::int32_t itemCount) {
  std::vector<GroupWithItems> groups(1);
  groups[0].group.text = "many items";
  groups[0].group.itemCount = itemCount;
  for (std::int32_t i = 0; i < itemCount; ++i) {
    Item item;
    item.text1 = "item " + std::to_string(i);
    item.word1 = i;
    groups[0].items.push_back(item);
  }
  return groups;
}

std::vector<GroupWithItems> SampleGroups() {
  using namespace std::string_literals;
  std::vector<GroupWithItems> groups(3);
  groups[0].group = {"Kitchen\0leftover"s, "\x7f\x80"s, 2, -2, 3, 4};
  groups[0].items = {
      {"Kettle\0old name"s, "Steel\r\n\x1a"s, "Bought 2019"s, "shelf A"s, 4, -1200, 7, -1},
      {std::string(80, 'x'), ""s, std::string(90, 'y'), std::string(30, 'z'), 0, 1, 2, 3},
  };
  groups[1].group = {"Garage"s, ""s, 0, 5, 6, 7};
  groups[2].group = {std::string(30, 'G'), "ab"s, 3, 0, 0, 0};
  // The second item's first text is 79 letters and a zero byte, which puts the terminator in the
  // last of the 80 bytes.
  groups[2].items = {
      {"Lamp"s, "Brass\0\xff\xfe"s, ""s, "box 3"s, 2, 40, 0, 0},
      {std::string(79, 'b') + "\0"s, "Paperbacks"s, "About 60"s, "box 4"s, 60, 0, -7, 9},
      {"Globe"s, "World, 1978"s, "Slightly faded"s, "box 5"s, INT32_MIN, INT32_MAX, 1, 1},
  };
  return groups;
}

}  // namespace orvane::testing
