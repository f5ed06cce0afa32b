/*
 * Checks UTF-8 one sequence at a time through sequence_length: is_valid stops at the first failing
 * sequence, and lossy replaces each one.
 */
#include "velmor_tunnel/core/utf8.hpp"

#include <cstdint>

namespace velmor_tunnel::utf8 {

std::size_t sequence_length(std::string_view s, std::size_t& bad) noexcept {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = at(0);
  // A bad lead byte, or a stray continuation byte, is one byte to replace; each accepted
  // continuation byte below raises this.
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t need;
  // Bounds of the second byte: no overlong forms, no surrogates, nothing above U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // Input that ends mid-sequence is invalid: E2 82 at the end gives bad 2, so both bytes become
    // one U+FFFD.
    if (k >= s.size()) return 0;
    const std::uint8_t b = at(k);
    // Only the second byte has narrowed bounds. For E0 80, 80 is below A0, so 0 comes back with
    // bad 1, and the 80 then fails on its own.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return 0;
    bad = k + 1;
  }
  return need + 1;
}

bool is_valid(std::string_view s) noexcept {
  while (!s.empty()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(s, bad);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    std::size_t bad = 0;
    const std::size_t n = sequence_length(s, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(bad);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace velmor_tunnel::utf8
