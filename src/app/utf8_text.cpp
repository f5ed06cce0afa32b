/*
 * Validates, repairs and trims UTF-8 with one hand-written decoder, valid_sequence_at, that
 * measures the sequence at a position. is_valid_utf8, utf8_lossy and trim_unicode_space each step
 * through the text with it, rejecting, replacing or stopping where no valid sequence starts.
 */
#include "app/utf8_text.hpp"

#include <cstdint>

namespace velmor_tunnel::app {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when none starts there. With `lossy_len`,
// also the length of the maximal invalid subpart to replace (at least 1).
std::size_t valid_sequence_at(std::string_view s, std::size_t i, std::size_t* lossy_len = nullptr) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  // Even a bad lead byte counts as a one-byte subpart, so utf8_lossy always advances.
  if (lossy_len) *lossy_len = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    // Narrower ranges for the second byte exclude overlong forms (E0 80..9F) and UTF-16 surrogates
    // (ED A0..BF); F0 and F4 below likewise exclude overlongs and code points above U+10FFFF.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // C0 and C1, F5 to FF and stray continuation bytes start no sequence.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end of the text is invalid: E2 82 at the end gives 0 with
    // lossy_len 2, so both bytes become one U+FFFD.
    if (i + k >= s.size()) return 0;
    const std::uint8_t b = byte(i + k);
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // The subpart grows only by accepted bytes: for E2 41 it stays 1, and 41 is then read as a
    // character of its own.
    if (lossy_len) *lossy_len = k + 1;
  }
  return need + 1;
}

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

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = valid_sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 1;
    const std::size_t n = valid_sequence_at(s, i, &bad);
    if (n == 0) {
      // U+FFFD in UTF-8; skipping the whole maximal subpart gives one replacement per broken
      // sequence.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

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
    const std::size_t n = valid_sequence_at(s, start);
    if (n != end - start || !is_unicode_space(decode_at(s, start, n))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace velmor_tunnel::app
