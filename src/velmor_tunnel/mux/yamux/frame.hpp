/*
 * Holds the fixed header fields and converts them to and from raw bytes. encode writes exactly
 * HEADER_SIZE bytes at out, decode reads the same layout back, and make fills in the current
 * protocol version. None of these functions check the buffer's length or the version and type
 * values, so callers must supply 12 bytes and validate the result afterwards.
 */
#pragma once
// The yamux wire format: the 12-byte frame header (big-endian) and its constants.

#include <cstddef>
#include <cstdint>

namespace velmor_tunnel::mux::yamux {

inline constexpr std::uint8_t PROTOCOL_VERSION = 0;
inline constexpr std::size_t HEADER_SIZE = 12;
// Every stream starts with this window in each direction, whatever the peer's settings.
inline constexpr std::uint32_t INITIAL_STREAM_WINDOW = 262144;

enum class FrameType : std::uint8_t { data = 0, window_update = 1, ping = 2, go_away = 3 };

namespace flags {
inline constexpr std::uint16_t SYN = 0x1;
inline constexpr std::uint16_t ACK = 0x2;
inline constexpr std::uint16_t FIN = 0x4;
inline constexpr std::uint16_t RST = 0x8;
}  // namespace flags

enum class GoAwayCode : std::uint32_t { normal = 0, protocol_error = 1, internal_error = 2 };

struct Header {
  std::uint8_t version = PROTOCOL_VERSION;
  std::uint8_t type = 0;  // a FrameType, unchecked until validated
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;  // payload size (data), delta (window update), ping id, go-away code

  // True when any bit of f is set, so has(SYN | ACK) holds if either flag is present.
  bool has(std::uint16_t f) const noexcept { return (flags & f) != 0; }

  // Version is at byte 0, type at 1, flags at 2–3, stream id at 4–7 and length at 8–11, with the
  // most significant byte first in each field.
  void encode(std::byte* out) const noexcept {
    out[0] = std::byte{version};
    out[1] = std::byte{type};
    put16(out + 2, flags);
    put32(out + 4, stream_id);
    put32(out + 8, length);
  }

  static Header decode(const std::byte* in) noexcept {
    Header h;
    h.version = static_cast<std::uint8_t>(in[0]);
    h.type = static_cast<std::uint8_t>(in[1]);
    // Flags are assembled inline rather than through a 16-bit helper; the bytes 0x00 0x05, for
    // example, decode to SYN | FIN.
    h.flags = static_cast<std::uint16_t>(get(in[2]) << 8 | get(in[3]));
    h.stream_id = get32(in + 4);
    h.length = get32(in + 8);
    return h;
  }

  static Header make(FrameType t, std::uint16_t f, std::uint32_t id, std::uint32_t len) noexcept {
    return Header{PROTOCOL_VERSION, static_cast<std::uint8_t>(t), f, id, len};
  }

  friend bool operator==(const Header&, const Header&) = default;

 private:
  static std::uint32_t get(std::byte b) noexcept { return static_cast<std::uint32_t>(b); }
  static std::uint32_t get32(const std::byte* p) noexcept {
    return get(p[0]) << 24 | get(p[1]) << 16 | get(p[2]) << 8 | get(p[3]);
  }
  static void put16(std::byte* p, std::uint16_t v) noexcept {
    p[0] = std::byte(v >> 8);
    p[1] = std::byte(v & 0xff);
  }
  // For example, 262144 (0x00040000) is written as the bytes 00 04 00 00.
  static void put32(std::byte* p, std::uint32_t v) noexcept {
    p[0] = std::byte(v >> 24);
    p[1] = std::byte((v >> 16) & 0xff);
    p[2] = std::byte((v >> 8) & 0xff);
    p[3] = std::byte(v & 0xff);
  }
};

}  // namespace velmor_tunnel::mux::yamux
