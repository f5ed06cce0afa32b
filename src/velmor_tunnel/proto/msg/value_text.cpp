/*
 * Formats the values that decoder failure texts quote: floats in plain fixed notation, strings
 * between quotes with escapes, with UTF-8 checking and lossy conversion handed to the utf8
 * helpers.
 */
#include "velmor_tunnel/proto/msg/value_text.hpp"

#include <charconv>
#include <cmath>

#include "velmor_tunnel/core/utf8.hpp"

namespace velmor_tunnel::proto::msg::detail {
namespace {

std::string_view as_text(std::span<const std::byte> bytes) noexcept {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  // Fixed notation of the largest doubles runs past 300 digits, which this buffer holds.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Whole numbers come out without a point, so 5.0 prints as "5" and gets ".0" appended.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_quoted(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (u < 0x20 || u == 0x7f) {
          out += "\\u{";
          if (u >= 0x10) out += hex[u >> 4];
          out += hex[u & 0xf];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

bool is_utf8(std::span<const std::byte> bytes) noexcept { return utf8::is_valid(as_text(bytes)); }

std::string utf8_lossy(std::span<const std::byte> bytes) { return utf8::lossy(as_text(bytes)); }

}  // namespace velmor_tunnel::proto::msg::detail
