#include "app/text/escape_controls.hpp"

#include <cstdint>

#include "velmor_tunnel/core/utf8.hpp"

namespace velmor_tunnel::app {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_hex(std::string& out, std::uint8_t b) {
  out += HEX[b >> 4];
  out += HEX[b & 0xf];
}

bool is_escaped_byte(std::uint8_t c) noexcept { return (c < 0x20 && c != '\t') || c == 0x7f; }

}  // namespace

// No library at hand does this (the JSON library escapes for JSON, not for a terminal), and the
// rule is a dozen lines.
std::string escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    if (c < 0x80) {
      if (is_escaped_byte(c)) {
        out += "\\x";
        append_hex(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = utf8::sequence_length(text.substr(i), bad);
    if (len == 0) {
      for (std::size_t k = 0; k < bad; ++k) {
        out += "\\x";
        append_hex(out, static_cast<std::uint8_t>(text[i + k]));
      }
      i += bad;
      continue;
    }
    // U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
    if (len == 2 && c == 0xc2 && static_cast<std::uint8_t>(text[i + 1]) <= 0x9f) {
      out += "\\u{";
      append_hex(out, static_cast<std::uint8_t>(text[i + 1]));
      out += '}';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace velmor_tunnel::app
