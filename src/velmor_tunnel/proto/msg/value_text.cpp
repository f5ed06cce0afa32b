#include "velmor_tunnel/proto/msg/value_text.hpp"

#include <charconv>
#include <cmath>

namespace velmor_tunnel::proto::msg::detail {
namespace {

// Length of the valid UTF-8 sequence at the start of s, or 0 with bad set to the length of the
// longest prefix that could begin one (at least 1).
std::size_t utf8_seq(std::span<const std::byte> s, std::size_t& bad) {
  auto at = [&](std::size_t i) { return static_cast<unsigned>(s[i]); };
  const unsigned b0 = at(0);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    need = 1;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    need = 2;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    need = 3;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    const bool ok = k < s.size() && at(k) >= (k == 1 ? lo : 0x80) && at(k) <= (k == 1 ? hi : 0xbf);
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string float_text(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  std::string s(buf, r.ptr);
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

bool is_utf8(std::span<const std::byte> bytes) noexcept {
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const auto n = utf8_seq(bytes, bad);
    if (n == 0) return false;
    bytes = bytes.subspan(n);
  }
  return true;
}

std::string utf8_lossy(std::span<const std::byte> bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    std::size_t bad = 0;
    const auto n = utf8_seq(bytes, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      bytes = bytes.subspan(bad);
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data()), n);
      bytes = bytes.subspan(n);
    }
  }
  return out;
}

}  // namespace velmor_tunnel::proto::msg::detail
