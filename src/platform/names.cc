// The parts of a path and the spellings of a name that a file system may answer to.
#include "platform/names.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orvane::platform {

std::string DirectoryPartOf(const std::string& path) {
#ifdef _WIN32
  // Both slashes separate, and "C:name" is a name in drive C's current directory.
  const std::size_t separator = path.find_last_of("/\\:");
#else
  const std::size_t separator = path.rfind('/');
#endif
  return separator == std::string::npos ? std::string() : path.substr(0, separator + 1);
}

std::string LastNamePartOf(const std::string& path) {
  return path.substr(DirectoryPartOf(path).size());
}

namespace {

// A letter of a name as a file system that folds case may see it: one UTF-8 character, its
// case folded where the letter is in the alphabets whose case every such file system folds
// alike (Latin, Greek, Cyrillic), or "some other character" where it is not (another script,
// or bytes that are not UTF-8), which another such character may be the case of.
constexpr std::uint32_t kOtherCharacter = 0xFFFFFFFFu;

std::uint32_t NextFoldedLetter(const std::string& name, std::size_t* at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
  const unsigned char first = byte(*at);
  if (first < 0x80) {
    ++*at;
    return first >= 'A' && first <= 'Z' ? first + 32u : first;
  }
  // Two-byte characters hold every letter folded below; anything longer is another script.
  if ((first & 0xE0) == 0xC0 && *at + 1 < name.size() && (byte(*at + 1) & 0xC0) == 0x80) {
    const std::uint32_t c = (first & 0x1Fu) << 6 | (byte(*at + 1) & 0x3Fu);
    *at += 2;
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
        (c >= 0x410 && c <= 0x42F)) {
      return c + 0x20;  // Latin-1, Greek and Cyrillic capitals.
    }
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c == 0x178) return 0xFF;  // Ÿ, whose small letter is in Latin-1.
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
        c != 0x17F) {
      // Latin Extended-A pairs a capital and its small letter, the capital on the even
      // number up to U+0137 and from U+014A on, on the odd one between.
      const bool oddCapitals = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
      return oddCapitals ? (c % 2 == 1 ? c + 1 : c) : (c % 2 == 0 ? c + 1 : c);
    }
    const bool small = (c >= 0xDF && c <= 0xFF && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB) ||
                       (c >= 0x430 && c <= 0x45F);
    return small ? c : kOtherCharacter;
  }
  // Skip the rest of this character, whatever it is.
  ++*at;
  while (*at < name.size() && (byte(*at) & 0xC0) == 0x80) ++*at;
  return kOtherCharacter;
}

// True when the two names differ at most in the case of letters. A file system may fold the
// case of characters outside the alphabets folded above too, so any two such characters count
// as equal. Two spellings of one name are then never taken for two files, at the cost of
// taking a few different names for one.
bool SameButForCase(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (NextFoldedLetter(a, &i) != NextFoldedLetter(b, &j)) return false;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

bool SpellsName(const std::string& lastName, const std::string& name) {
  const auto same = SameButForCase;
  if (same(lastName, name)) return true;
  // An 8.3 short form: the first six characters of the base, "~", a number, and the first
  // three of the extension.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string base = name.substr(0, std::min<std::size_t>(dot, 6));
  const std::string extension = name.substr(dot, 4);
  if (lastName.size() < base.size() + 2 + extension.size()) return false;
  if (!same(lastName.substr(0, base.size()), base) || lastName[base.size()] != '~') return false;
  const std::size_t digitsEnd = lastName.size() - extension.size();
  if (!same(lastName.substr(digitsEnd), extension) || digitsEnd == base.size() + 1) return false;
  for (std::size_t i = base.size() + 1; i < digitsEnd; ++i) {
    if (lastName[i] < '0' || lastName[i] > '9') return false;
  }
  return true;
}

bool SpellsSamePath(const std::string& a, const std::string& b) {
  return SameButForCase(DirectoryPartOf(a), DirectoryPartOf(b)) &&
         (SpellsName(LastNamePartOf(a), LastNamePartOf(b)) ||
          SpellsName(LastNamePartOf(b), LastNamePartOf(a)));
}

}  // namespace orvane::platform
