// The rule that turns a 0.99 item record into a 1.00 item record.
#include "records/data_file_format.h"

#include <cstring>

namespace orvane::records {
namespace {

// Copies zero-terminated text from a field into a field at least as wide. The copy stops
// after the terminator, or at the end of the source field when it holds none, so neither a
// neighbouring source field nor anything beyond the destination field is ever touched.
template <std::size_t FromWidth, std::size_t ToWidth>
void CopyText(const unsigned char (&from)[FromWidth], unsigned char (&to)[ToWidth]) {
  static_assert(ToWidth >= FromWidth, "a 1.00 text field is never narrower than its 0.99 field");
  const void* terminator = std::memchr(from, 0, FromWidth);
  const std::size_t length =
      terminator == nullptr
          ? FromWidth
          : static_cast<std::size_t>(static_cast<const unsigned char*>(terminator) - from) + 1;
  std::memcpy(to, from, length);
}

}  // namespace

void UpgradeItemRecord(const ItemRecord099& from, ItemRecord100& to) {
  CopyText(from.text1, to.text1);
  CopyText(from.text2, to.text2);
  CopyText(from.text3, to.text3);
  CopyText(from.text4, to.text4);
  to.word1 = from.word1;
  to.word2 = from.word2;
  // word3 and word4 are left as the fresh record holds them: the 1.00 format starts them at zero.
}

}  // namespace orvane::records
