// Tests of the record layouts and of the item upgrade against bytes built by hand.
#include "records/data_file_format.h"

#include <cstdio>
#include <cstring>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/data_file_bytes.h"

namespace orvane::records {
namespace {

using namespace std::string_literals;
using testing::Item;

// Copies by length, not up to the first zero, so terminators and the junk after them stay in the
// comparison.
template <typename Record>
std::string BytesOf(const Record& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// The bytes are copied into a real Record instead of casting the string's buffer, so nothing
// depends on how that buffer is aligned.
template <typename Record>
Record FromBytes(const std::string& bytes) {
  Record record;
  EXPECT_EQ(bytes.size(), sizeof record);
  std::memcpy(&record, bytes.data(), sizeof record);
  return record;
}

TEST(LittleEndianInt32, StoresLeastSignificantByteFirstOnAnyHost) {
  // The s suffix gives each literal its full length; a plain literal would end at its first zero
  // byte. 0x12345678 is stored as 78 56 34 12, and -2 as fe ff ff ff.
  const struct {
    std::int32_t value;
    std::string bytes;
  } cases[] = {
      {0, "\0\0\0\0"s},           {102, "\x66\0\0\0"s},
      {103, "\x67\0\0\0"s},       {0x12345678, "\x78\x56\x34\x12"s},
      {-1, "\xff\xff\xff\xff"s},  {-2, "\xfe\xff\xff\xff"s},
      {INT32_MIN, "\0\0\0\x80"s}, {INT32_MAX, "\xff\xff\xff\x7f"s},
  };
  for (const auto& c : cases) {
    LittleEndianInt32 stored;
    stored.Set(c.value);
    // Set and Get are each held against the fixed bytes, not against each other, so an identical
    // mistake in both cannot cancel out.
    EXPECT_EQ(BytesOf(stored), c.bytes) << c.value;
    EXPECT_EQ(FromBytes<LittleEndianInt32>(c.bytes).Get(), c.value) << c.value;
  }
}

TEST(Records, StartAsZeroBytesOnly) {
  // Comparing strings compares lengths too, so these lines also pin the record sizes. 296 is 80 +
  // 80 + 90 + 30 of text plus four 4-byte words; 392 is that with the first two texts widened by
  // 48 each.
  EXPECT_EQ(BytesOf(GroupRecord()), std::string(48, '\0'));
  EXPECT_EQ(BytesOf(ItemRecord099()), std::string(296, '\0'));
  EXPECT_EQ(BytesOf(ItemRecord100()), std::string(392, '\0'));
}

TEST(Records, FieldsSitWhereTheFileHasThem) {
  // Reads a hand-built group record through the type, so a field at the wrong offset shows.
  const std::string bytes = testing::GroupBytes({"Group\0junk"s, "\x01\x02"s, 7, -8, 9, -10});
  // The four words differ in value and alternate in sign, so two swapped words or a lost sign
  // cannot pass.
  const auto group = FromBytes<GroupRecord>(bytes);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(group.text), 5), "Group");
  EXPECT_EQ(group.alignment[0], 1);
  EXPECT_EQ(group.alignment[1], 2);
  EXPECT_EQ(group.itemCount.Get(), 7);
  EXPECT_EQ(group.word2.Get(), -8);
  EXPECT_EQ(group.word3.Get(), 9);
  EXPECT_EQ(group.word4.Get(), -10);
  // Covers what the field checks above skip, such as the bytes after the text's terminator.
  EXPECT_EQ(BytesOf(group), bytes);
}

struct UpgradeCase {
  // Becomes part of the generated test's name, so gtest needs it unique and made of letters,
  // digits and underscores.
  const char* name;
  Item item;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const UpgradeCase& c, std::ostream* out) { *out << c.name; }

class UpgradeItemRecordTest : public ::testing::TestWithParam<UpgradeCase> {};

// Goes through the record types; the next test runs the same cases through raw buffers and each
// listed form.
TEST_P(UpgradeItemRecordTest, GivesTheExpectedBytes) {
  const Item& item = GetParam().item;
  const auto from = FromBytes<ItemRecord099>(testing::Item099Bytes(item));
  ItemRecord100 to;
  UpgradeItemRecord(from, to);
  EXPECT_EQ(BytesOf(to), testing::Item100Bytes(item));
}

TEST_P(UpgradeItemRecordTest, GivesTheSameBytesFromBufferToBufferWhateverTheRoomHeld) {
  // The room in the output buffer still holds an earlier item's bytes, or anything else:
  // none of them may survive the upgrade.
  const Item& item = GetParam().item;
  const std::string from = testing::Item099Bytes(item);
  // Zero alone would hide a byte that was never written, because most of the gaps are expected to
  // be zero anyway; the other two values expose it.
  for (const char stale : {'\0', '\xaa', '\xff'}) {
    // Without the step through unsigned char, \xaa would show as -86 where char is signed, instead
    // of 170.
    SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(stale)));
    for (const ItemUpgradeForm& form : ItemUpgradeForms()) {
      SCOPED_TRACE(form.name);
      std::string room(sizeof(ItemRecord100), stale);
      form.upgrade(reinterpret_cast<const unsigned char*>(from.data()),
                   reinterpret_cast<unsigned char*>(room.data()));
      EXPECT_EQ(room, testing::Item100Bytes(item));
    }
  }
}

TEST(UpgradeItemBytes, EveryFormGivesTheSameBytesForEveryTerminatorPositionAndByteValue) {
  // Each field in turn with its terminator at every position, or none, the bytes before it
  // running through every non-zero value and those after it junk; the other fields full.
  const std::size_t widths[] = {80, 80, 90, 30};
  // With an empty list the inner loop would never run, and the test would pass without checking
  // anything.
  ASSERT_GE(ItemUpgradeForms().size(), 1u);
  for (std::size_t field = 0; field < 4; ++field) {
    // The last round has terminator equal to the width, which no i reaches, so the field is left
    // unterminated.
    for (std::size_t terminator = 0; terminator <= widths[field]; ++terminator) {
      std::string text;
      for (std::size_t i = 0; i < widths[field]; ++i) {
        // The remainder is 0 to 254, so adding 1 never gives zero and the terminator stays the
        // only zero byte. For field 0, terminator 5 and i 7: 259 + 55 = 314, remainder 59, byte
        // 60.
        text += i == terminator ? '\0'
                                : static_cast<char>(1 + (i * 37 + terminator * 11 + field) % 255);
      }
      // The other texts fill their widths with a letter of their own, so a copy that runs over a
      // field's end brings in a recognisable neighbour.
      Item item{std::string(80, 'a'),
                std::string(80, 'b'),
                std::string(90, 'c'),
                std::string(30, 'd'),
                static_cast<std::int32_t>(terminator),
                -1,
                3,
                4};
      // Must list the texts in the same order as widths. The pointers lead into item, so the text
      // has to be replaced before either byte string is built.
      std::string* texts[] = {&item.text1, &item.text2, &item.text3, &item.text4};
      *texts[field] = text;
      const std::string from = testing::Item099Bytes(item);
      const std::string expected = testing::Item100Bytes(item);
      for (const ItemUpgradeForm& form : ItemUpgradeForms()) {
        std::string room(sizeof(ItemRecord100), '\x5a');
        form.upgrade(reinterpret_cast<const unsigned char*>(from.data()),
                     reinterpret_cast<unsigned char*>(room.data()));
        // Stops at the first mismatch, since one broken form could otherwise fail in hundreds of
        // rounds.
        ASSERT_EQ(room, expected) << form.name << ", field " << field + 1 << ", terminator at "
                                  << terminator;
      }
    }
  }
}

// Each item lists its four texts, then its four words. The UpgradeItemsBytes test below walks this
// array too, so a new case is also run there.
const UpgradeCase kUpgradeCases[] = {
    {"ShortTexts", {"a"s, "bc"s, "def"s, "g"s, 1, 2, 0, 0}},
    {"SeventyNineCharacters", {std::string(79, 'q'), std::string(79, 'r'), ""s, ""s, 0, 0, 0, 0}},
    {"JunkAfterTerminator",
     {"Kettle\0old name"s, "\0\xff\xff\xff"s, "x\0yyyy"s, "z\0\x01\x02"s, 5, 6, 0, 0}},
    {"EmptyFields", {""s, ""s, ""s, ""s, 0, 0, 0, 0}},
    {"AllFieldsUnterminated",
     {std::string(80, 'A'), std::string(80, 'B'), std::string(90, 'C'), std::string(30, 'D'), 1, 1,
      1, 1}},
    {"NegativeWordsCarried", {"n"s, "m"s, "o"s, "p"s, -1, INT32_MIN, 0, 0}},
    {"Word3AndWord4Cleared", {"w"s, "w"s, "w"s, "w"s, 10, 20, 7, -1}},
    {"LineEndBytesKept", {"a\r\nb"s, "\x1a"s, "\r"s, "\n"s, 13, 10, 26, 0}},
    {"HighBytesKept", {"\xe9t\xe9"s, "\x80\xff"s, "\xa0"s, "\x7f"s, 0, 0, 0, 0}},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpgradeItemRecordTest, ::testing::ValuesIn(kUpgradeCases),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST(UpgradeItemRecord, SpellsOutTheSeventyNineCharacterCase) {
  // The expected bytes once more, written out rather than derived, so that the builder
  // itself is checked against the rule.
  Item item;
  // One byte short of the 80-byte width, so the last byte of the old field is the terminator.
  item.text1 = std::string(79, 'k');
  const auto from = FromBytes<ItemRecord099>(testing::Item099Bytes(item));
  ItemRecord100 to;
  UpgradeItemRecord(from, to);
  EXPECT_EQ(BytesOf(to), std::string(79, 'k') + std::string(392 - 79, '\0'));
}

TEST(UpgradeItemRecord, UnterminatedFieldsStopAtTheirOwnWidth) {
  Item item;
  item.text1 = std::string(80, '1');
  item.text2 = std::string(80, '2');
  item.text3 = std::string(90, '3');
  item.text4 = std::string(30, '4');
  item.word1 = 0x55555555;
  const auto from = FromBytes<ItemRecord099>(testing::Item099Bytes(item));
  ItemRecord100 to;
  UpgradeItemRecord(from, to);
  // Each 48 is the growth of a text from 80 to 128 bytes; the third and fourth texts keep their
  // widths, so nothing separates them. 0x55 is 'U', and four equal bytes read the same in any byte
  // order.
  const std::string expected = std::string(80, '1') + std::string(48, '\0') + std::string(80, '2') +
                               std::string(48, '\0') + std::string(90, '3') + std::string(30, '4') +
                               "UUUU"s + std::string(12, '\0');
  EXPECT_EQ(BytesOf(to), expected);
}

TEST(UpgradeItemsBytes, EveryFormGivesEachItemsBytesInOneCallAndNothingPastThem) {
  // The cases above one after the other, three times over with other words, from and into
  // memory at any offset, into room that held something else; the room after the last item
  // keeps what it held.
  std::vector<Item> items;
  for (std::int32_t round = 0; round < 3; ++round) {
    for (const UpgradeCase& c : kUpgradeCases) {
      Item item = c.item;
      // Makes the three rounds differ, so a form that repeats or skips a whole round of items is
      // caught.
      item.word1 += round;
      items.push_back(item);
    }
  }
  ASSERT_GE(ItemUpgradeForms().size(), 1u);
  // A count of 0 must leave the room untouched; the largest count is three rounds of nine cases,
  // 27 items.
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{2}, items.size()}) {
    std::string from;
    std::string expected;
    for (std::size_t i = 0; i < count; ++i) {
      from += testing::Item099Bytes(items[i]);
      expected += testing::Item100Bytes(items[i]);
    }
    for (const std::size_t offset : {0u, 1u, 4u, 12u}) {
      const std::string input = std::string(offset, '\x33') + from;
      // The 400 spare bytes exceed one 392-byte output record, so a form that writes one item too
      // many still lands inside the string and is caught below.
      const std::string stale = std::string(offset + expected.size() + 400, '\xa5');
      for (const ItemUpgradeForm& form : ItemUpgradeForms()) {
        std::string room = stale;
        form.upgradeMany(reinterpret_cast<const unsigned char*>(input.data()) + offset,
                         reinterpret_cast<unsigned char*>(room.data()) + offset, count);
        ASSERT_EQ(room.substr(offset, expected.size()), expected)
            << form.name << ", " << count << " items at offset " << offset;
        ASSERT_EQ(room.substr(0, offset), stale.substr(0, offset)) << form.name;
        ASSERT_EQ(room.substr(offset + expected.size()), stale.substr(offset + expected.size()))
            << form.name << ", " << count << " items at offset " << offset;
      }
      // Calls the function itself this time, not an entry from the list.
      std::string room = stale;
      UpgradeItemsBytes(reinterpret_cast<const unsigned char*>(input.data()) + offset,
                        reinterpret_cast<unsigned char*>(room.data()) + offset, count);
      ASSERT_EQ(room.substr(offset, expected.size()), expected) << "the run's form, " << count;
    }
  }
}

TEST(ItemUpgradeForms, TheRunsFormIsTheFirstAndEachNameIsListedOnce) {
  // Which forms there are depends on the build and the processor: the test says which it saw.
  const std::vector<ItemUpgradeForm>& forms = ItemUpgradeForms();
  // Has to end the test here, because back() on an empty vector is undefined.
  ASSERT_FALSE(forms.empty());
  std::string names;
  for (const ItemUpgradeForm& form : forms)
    names += std::string(names.empty() ? "" : ", ") + form.name;
  std::printf("forms here: %s\n", names.c_str());
  EXPECT_EQ(std::string(forms.back().name), "portable");
  std::set<std::string> unique;
  // insert reports false for a name already present. Failure messages above identify a form by its
  // name alone, so a duplicate would make them ambiguous.
  for (const ItemUpgradeForm& form : forms) EXPECT_TRUE(unique.insert(form.name).second);
}

}  // namespace
}  // namespace orvane::records
