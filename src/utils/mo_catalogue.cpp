/*
 * Validates an MO catalogue in one pass over its bytes before anything loads it. It reads the
 * fixed 28-byte header in the file's byte order through Reader and checks that the string tables
 * and hash table lie inside the buffer. It also checks that every key and translation ends in a
 * NUL inside the buffer, that the header entry's plural rules are short and that hash slot values
 * stay within the text count. The first fault found is returned as a message.
 */
#include "utils/mo_catalogue.h"

#include <cstdint>
#include <cstring>

namespace utils {
namespace {

constexpr std::uint32_t kMagic = 0x950412de;
// The same magic with its bytes reversed, meaning the file was written in the other byte order.
constexpr std::uint32_t kMagicSwapped = 0xde120495;
constexpr std::uint64_t kHeaderSize = 28;

class Reader {
 public:
  Reader(std::string_view bytes, bool swapped) : bytes_(bytes), swapped_(swapped) {}

  // The 32-bit word at `offset`, which the caller has checked lies inside the file.
  std::uint32_t word(std::uint64_t offset) const {
    std::uint32_t value;
    std::memcpy(&value, bytes_.data() + offset, sizeof(value));
    return swapped_ ? __builtin_bswap32(value) : value;
  }

  // The text of a table entry (length, then offset): inside the file and followed by a NUL.
  std::optional<std::string_view> text(std::uint64_t entry) const {
    const std::uint64_t length = word(entry);
    const std::uint64_t offset = word(entry + 4);
    // Length and offset are 32-bit values widened to 64 bits, so their sum cannot wrap; in a
    // 100-byte file, offset 90 and length 9 pass only if byte 99 is NUL, while length 10 is
    // rejected.
    if (offset + length >= bytes_.size() || bytes_[offset + length] != '\0') return std::nullopt;
    return bytes_.substr(offset, length);
  }

 private:
  std::string_view bytes_;
  bool swapped_;
};

// Subtracts only after offset <= size holds, so nothing can overflow: size 100, offset 90, length
// 16 fails because 16 > 10.
bool fits(std::uint64_t offset, std::uint64_t length, std::uint64_t size) { return offset <= size && length <= size - offset; }

// Every "plural=" rule of the header, as the library cuts it, is short enough.
bool plural_rules_short(std::string_view header) {
  static constexpr std::string_view kPlural = "plural=";
  // Searching again from at + 1 finds every occurrence, not only the first.
  for (auto at = header.find(kPlural); at != std::string_view::npos; at = header.find(kPlural, at + 1)) {
    const auto start = at + kPlural.size();
    const auto end = header.find_first_of(";\r\n", start);
    const auto length = (end == std::string_view::npos ? header.size() : end) - start;
    if (length > MO_MAX_PLURAL_RULE) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> mo_catalogue_fault(std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  if (size < kHeaderSize) return "shorter than an MO header";
  std::uint32_t magic;
  std::memcpy(&magic, bytes.data(), sizeof(magic));
  if (magic != kMagic && magic != kMagicSwapped) return "no MO magic number";
  const Reader read(bytes, magic == kMagicSwapped);
  // The upper 16 bits hold the major revision; only 0 and 1 are accepted.
  if (read.word(4) >> 16 > 1) return "an MO revision this program does not know";
  const std::uint64_t count = read.word(8);
  const std::uint64_t keys = read.word(12);
  const std::uint64_t translations = read.word(16);
  const std::uint64_t hash_size = read.word(20);
  const std::uint64_t hash = read.word(24);
  if (!fits(keys, count * 8, size) || !fits(translations, count * 8, size)) return "a text table outside the file";
  // The library steps through the hash table by a stride taken modulo (size - 2).
  if (hash_size == 1 || hash_size == 2) return "a hash table of " + std::to_string(hash_size) + " slots";
  if (hash_size > 0 && !fits(hash, hash_size * 4, size)) return "a hash table outside the file";
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto key = read.text(keys + i * 8);
    const auto translation = read.text(translations + i * 8);
    if (!key || !translation) return "text " + std::to_string(i) + " lies outside the file or has no end";
    // The entry with the empty key is the catalogue header, the only text whose plural rules are
    // checked.
    if (key->empty() && !plural_rules_short(*translation)) {
      return "a plural rule longer than " + std::to_string(MO_MAX_PLURAL_RULE) + " bytes";
    }
  }
  for (std::uint64_t i = 0; i < hash_size; ++i) {
    // Slot values from 0 to count pass; anything larger is rejected.
    if (read.word(hash + i * 4) > count) return "a hash slot naming no text";
  }
  return std::nullopt;
}

}  // namespace utils
