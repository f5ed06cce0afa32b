#pragma once
// Building MessagePack bodies in tests: hex text and strings, concatenated with +.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmor_tunnel::proto::testing {

using Bytes = std::vector<std::byte>;

// "81 a2 6f 6b" -> the bytes; spaces are ignored.
inline Bytes x(std::string_view hex) {
  Bytes out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (v < 0) throw std::invalid_argument("bad hex");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::byte>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes raw(std::string_view s) {
  Bytes out;
  for (char c : s) out.push_back(static_cast<std::byte>(c));
  return out;
}

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A MessagePack string in its shortest form (fixstr or str 8 in these tests).
inline Bytes s(std::string_view v) {
  Bytes h = v.size() <= 31 ? Bytes{static_cast<std::byte>(0xa0 | v.size())}
                           : Bytes{std::byte{0xd9}, static_cast<std::byte>(v.size())};
  return h + raw(v);
}

// MessagePack binary data (bin 8).
inline Bytes bin(std::string_view v) {
  return Bytes{std::byte{0xc4}, static_cast<std::byte>(v.size())} + raw(v);
}

inline Bytes repeat(std::uint8_t b, std::size_t n) { return Bytes(n, static_cast<std::byte>(b)); }

inline std::string hex(const Bytes& b) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (auto v : b) {
    if (!out.empty()) out += ' ';
    out += d[static_cast<unsigned>(v) >> 4];
    out += d[static_cast<unsigned>(v) & 0xf];
  }
  return out;
}

}  // namespace velmor_tunnel::proto::testing
