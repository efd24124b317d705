// The parts of a path and the spellings of a name that a file system may answer to.
#include "platform/names.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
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
// case folded as exFAT's up-case table folds it (the table that mkfs.exfat writes on every
// volume, which follows Windows: final sigma is the small letter of capital sigma there), where
// the character takes two bytes or one; "some other character" where it is longer (another
// script) or not UTF-8, which another such character may be the case of.
constexpr std::uint32_t kOtherCharacter = 0xFFFFFFFFu;

// The up-case table from U+0080 to U+07FF, as runs: `count` characters from `from` on, each
// `step` apart, whose capitals are as many from `to` on, as far apart. Every character not in
// a run is its own capital.
struct UpCaseRun {
  std::uint16_t from;
  std::uint16_t to;
  std::uint16_t count;
  std::uint16_t step;
};
constexpr UpCaseRun kUpCaseRuns[] = {
    {0xE0, 0xC0, 23, 1},   {0xF8, 0xD8, 7, 1},    {0xFF, 0x178, 1, 1},   {0x101, 0x100, 24, 2},
    {0x133, 0x132, 3, 2},  {0x13A, 0x139, 8, 2},  {0x14B, 0x14A, 23, 2}, {0x17A, 0x179, 3, 2},
    {0x180, 0x243, 1, 1},  {0x183, 0x182, 2, 2},  {0x188, 0x187, 1, 1},  {0x18C, 0x18B, 1, 1},
    {0x192, 0x191, 1, 1},  {0x195, 0x1F6, 1, 1},  {0x199, 0x198, 1, 1},  {0x19A, 0x23D, 1, 1},
    {0x19E, 0x220, 1, 1},  {0x1A1, 0x1A0, 3, 2},  {0x1A8, 0x1A7, 1, 1},  {0x1AD, 0x1AC, 1, 1},
    {0x1B0, 0x1AF, 1, 1},  {0x1B4, 0x1B3, 2, 2},  {0x1B9, 0x1B8, 1, 1},  {0x1BD, 0x1BC, 1, 1},
    {0x1BF, 0x1F7, 1, 1},  {0x1C6, 0x1C4, 1, 1},  {0x1C9, 0x1C7, 1, 1},  {0x1CC, 0x1CA, 1, 1},
    {0x1CE, 0x1CD, 8, 2},  {0x1DD, 0x18E, 1, 1},  {0x1DF, 0x1DE, 9, 2},  {0x1F3, 0x1F1, 1, 1},
    {0x1F5, 0x1F4, 1, 1},  {0x1F9, 0x1F8, 20, 2}, {0x223, 0x222, 9, 2},  {0x23A, 0x2C65, 1, 1},
    {0x23C, 0x23B, 1, 1},  {0x23E, 0x2C66, 1, 1}, {0x242, 0x241, 1, 1},  {0x247, 0x246, 5, 2},
    {0x253, 0x181, 1, 1},  {0x254, 0x186, 1, 1},  {0x256, 0x189, 2, 1},  {0x259, 0x18F, 1, 1},
    {0x25B, 0x190, 1, 1},  {0x260, 0x193, 1, 1},  {0x263, 0x194, 1, 1},  {0x268, 0x197, 1, 1},
    {0x269, 0x196, 1, 1},  {0x26B, 0x2C62, 1, 1}, {0x26F, 0x19C, 1, 1},  {0x272, 0x19D, 1, 1},
    {0x275, 0x19F, 1, 1},  {0x27D, 0x2C64, 1, 1}, {0x280, 0x1A6, 1, 1},  {0x283, 0x1A9, 1, 1},
    {0x288, 0x1AE, 1, 1},  {0x289, 0x244, 1, 1},  {0x28A, 0x1B1, 2, 1},  {0x28C, 0x245, 1, 1},
    {0x292, 0x1B7, 1, 1},  {0x37B, 0x3FD, 3, 1},  {0x3AC, 0x386, 1, 1},  {0x3AD, 0x388, 3, 1},
    {0x3B1, 0x391, 17, 1}, {0x3C2, 0x3A3, 1, 1},  {0x3C3, 0x3A3, 9, 1},  {0x3CC, 0x38C, 1, 1},
    {0x3CD, 0x38E, 2, 1},  {0x3D9, 0x3D8, 12, 2}, {0x3F2, 0x3F9, 1, 1},  {0x3F8, 0x3F7, 1, 1},
    {0x3FB, 0x3FA, 1, 1},  {0x430, 0x410, 32, 1}, {0x450, 0x400, 16, 1}, {0x461, 0x460, 17, 2},
    {0x48B, 0x48A, 27, 2}, {0x4C2, 0x4C1, 7, 2},  {0x4CF, 0x4C0, 1, 1},  {0x4D1, 0x4D0, 34, 2},
    {0x561, 0x531, 38, 1},
};

// The capital of the two-byte character `c` in exFAT's table.
std::uint32_t UpCase(std::uint32_t c) {
  // The runs do not overlap: only the last one that starts at or before `c` may hold it.
  const UpCaseRun* const end = std::end(kUpCaseRuns);
  const UpCaseRun* const after = std::upper_bound(
      std::begin(kUpCaseRuns), end, c,
      [](std::uint32_t character, const UpCaseRun& run) { return character < run.from; });
  if (after == std::begin(kUpCaseRuns)) return c;
  const UpCaseRun& run = *(after - 1);
  const std::uint32_t offset = c - run.from;
  if (offset % run.step == 0 && offset / run.step < run.count) return run.to + offset;
  return c;
}

std::uint32_t NextFoldedLetter(const std::string& name, std::size_t* at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(name[i]); };
  const unsigned char first = byte(*at);
  if (first < 0x80) {
    ++*at;
    return first >= 'A' && first <= 'Z' ? first + 32u : first;
  }
  if ((first & 0xE0) == 0xC0 && *at + 1 < name.size() && (byte(*at + 1) & 0xC0) == 0x80) {
    const std::uint32_t c = (first & 0x1Fu) << 6 | (byte(*at + 1) & 0x3Fu);
    *at += 2;
    const std::uint32_t capital = UpCase(c);
    // A capital beyond two bytes (U+2C65 for U+023A) is spelled with three, as some other
    // character is.
    return capital < 0x800 ? capital : kOtherCharacter;
  }
  // Skip the rest of this character, whatever it is.
  ++*at;
  while (*at < name.size() && (byte(*at) & 0xC0) == 0x80) ++*at;
  return kOtherCharacter;
}

// True when the two names differ at most in the case of letters. A file system may fold the
// case of characters of three bytes or more too, so any two such characters count as equal.
// Two spellings of one name are then never taken for two files, at the cost of taking a few
// different names for one.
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
