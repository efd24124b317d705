// orvane-generate: writes a realistic Orvane 0.99 data file of a chosen size and shape, for tests
// and benchmarks.
//
// Usage: orvane-generate OUTPUT SIZE_BYTES [ITEMS_PER_GROUP [SEED]]
//
// The file has groups of ITEMS_PER_GROUP items (default 100) until SIZE_BYTES is reached; the
// last group is cut short so the file ends on a whole record. Text fields have varied lengths,
// junk after their terminators, and now and then are empty or fill their width unterminated.
// The bytes are built here field by field, independently of the converter's record types.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    state_ += 0x9E3779B97F4A7C15u;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }
  std::size_t Below(std::size_t n) { return static_cast<std::size_t>(Next() % n); }

 private:
  std::uint64_t state_;
};

void PutLittleEndian32(std::string& out, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((u >> shift) & 0xFF);
}

// A text field of `width` bytes: mostly a word or two and a terminator followed by junk.
void PutText(std::string& out, std::size_t width, Random& random) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::size_t roll = random.Below(100);
  std::size_t length;
  if (roll < 5) {
    length = 0;  // Empty.
  } else if (roll < 8) {
    length = width;  // Unterminated.
  } else {
    length = 1 + random.Below(width - 1);
  }
  for (std::size_t i = 0; i < length; ++i) out += kLetters[random.Below(sizeof kLetters - 1)];
  if (length == width) return;
  out += '\0';
  // What an editor left behind: bytes of any value after the terminator.
  for (std::size_t i = length + 1; i < width; ++i) {
    out += random.Below(4) == 0 ? static_cast<char>(random.Below(256)) : '\0';
  }
}

bool WriteAll(std::FILE* file, const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::fprintf(stderr, "usage: %s OUTPUT SIZE_BYTES [ITEMS_PER_GROUP [SEED]]\n",
                 argc > 0 ? argv[0] : "orvane-generate");
    return 2;
  }
  const std::uint64_t size = std::strtoull(argv[2], nullptr, 10);
  const long perGroup = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 100;
  Random random(argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 1);
  if (size < 4 || perGroup < 0 || perGroup > INT32_MAX) {
    std::fprintf(stderr, "orvane-generate: bad size or items per group\n");
    return 2;
  }

  std::FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "orvane-generate: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  std::string chunk;
  PutLittleEndian32(chunk, 102);
  std::uint64_t written = 4;
  bool ok = true;
  while (ok && written + 48 <= size) {
    const std::uint64_t room = (size - written - 48) / 296;
    const auto items = static_cast<std::int32_t>(
        room < static_cast<std::uint64_t>(perGroup) ? room : static_cast<std::uint64_t>(perGroup));
    PutText(chunk, 30, random);
    chunk += static_cast<char>(random.Below(256));
    chunk += static_cast<char>(random.Below(256));
    PutLittleEndian32(chunk, items);
    for (int i = 0; i < 3; ++i) PutLittleEndian32(chunk, static_cast<std::int32_t>(random.Next()));
    for (std::int32_t i = 0; i < items; ++i) {
      PutText(chunk, 80, random);
      PutText(chunk, 80, random);
      PutText(chunk, 90, random);
      PutText(chunk, 30, random);
      for (int w = 0; w < 4; ++w)
        PutLittleEndian32(chunk, static_cast<std::int32_t>(random.Next()));
    }
    written += 48 + static_cast<std::uint64_t>(items) * 296;
    if (chunk.size() >= (1u << 20)) {
      ok = WriteAll(file, chunk);
      chunk.clear();
    }
    if (items == 0 && perGroup > 0) break;  // No room for another whole group with items.
  }
  ok = ok && WriteAll(file, chunk);
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "orvane-generate: %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }
  return 0;
}
