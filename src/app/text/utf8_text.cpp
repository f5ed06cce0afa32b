/*
 * Checks, repairs and trims UTF-8 text. Validation and lossy repair go straight to the core utf8
 * helpers. Trimming walks in from both ends one whole character at a time, decoding each and
 * stopping at the first that is not valid or not Unicode white space.
 */
#include "app/text/utf8_text.hpp"

#include <cstdint>

#include "velmor_tunnel/core/utf8.hpp"

namespace velmor_tunnel::app {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there.
std::size_t valid_sequence_at(std::string_view s, std::size_t i) noexcept {
  std::size_t bad = 0;
  return utf8::sequence_length(s.substr(i), bad);
}

// Builds the code point from a sequence already known to be valid and len bytes long: the lead
// byte's payload bits, then six low bits from each continuation byte; C2 A0 gives 0xA0.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_unicode_space(std::uint32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept { return utf8::is_valid(s); }

std::string utf8_lossy(std::string_view s) { return utf8::lossy(s); }

std::string_view trim_unicode_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t n = valid_sequence_at(s, begin);
    if (n == 0 || !is_unicode_space(decode_at(s, begin, n))) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    // The step back stops at begin or at a byte that is not a continuation byte. The sequence
    // found there must end exactly at end, otherwise the tail is not one valid character and
    // trimming stops.
    const std::size_t n = valid_sequence_at(s, start);
    if (n != end - start || !is_unicode_space(decode_at(s, start, n))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velmor_tunnel::app
