#pragma once
// The RFC 6455 frames of a relay WebSocket as they are written: each a final, unfragmented
// frame, masked as RFC 6455 requires of a client (the development relay writes unmasked server
// frames with the same code). Reading them is ws_frame_reader.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmor_tunnel::mux {

using MaskKey = std::array<unsigned char, 4>;

// Which end of the WebSocket this is: a client masks every frame it sends and accepts only
// unmasked ones; a server the other way round.
enum class WsRole { client, server };

enum class WsOpcode : unsigned char {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// The Close codes this end sends.
inline constexpr std::uint16_t WS_CLOSE_NORMAL = 1000;
inline constexpr std::uint16_t WS_CLOSE_PROTOCOL_ERROR = 1002;
inline constexpr std::uint16_t WS_CLOSE_INVALID_PAYLOAD = 1007;  // bad UTF-8
inline constexpr std::uint16_t WS_CLOSE_TOO_BIG = 1009;

// Control frames carry at most this many payload bytes.
inline constexpr std::size_t WS_MAX_CONTROL_PAYLOAD = 125;

// A Close code a peer may send (RFC 6455 7.4.1 and 7.4.2 with the codes registered since):
// 1000-1003, 1007-1014 and the ranges for libraries and applications, 3000-4999. The others
// are reserved or must never appear on the wire (1005, 1006, 1015).
constexpr bool valid_close_code(std::uint16_t code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// Header bytes of a frame carrying n payload bytes: 2, then 2 or 8 for the longer length
// forms, then the 4-byte mask key when masked (every frame a client sends).
constexpr std::size_t frame_header_length(std::uint64_t n, bool masked) {
  return 2 + (n < 126 ? 0 : n <= 0xffff ? 2 : 8) + (masked ? 4 : 0);
}

// Bytes of a whole frame carrying n payload bytes.
constexpr std::size_t frame_length(std::uint64_t n, bool masked) { return frame_header_length(n, masked) + n; }

// Writes a whole final frame at out, which has room for frame_length(payload.size(), key != null):
// the header, its length in the shortest form (as receivers may insist), then the payload,
// masked with *key unless key is null (a server's frames).
void write_frame(unsigned char* out, WsOpcode op, std::span<const std::byte> payload, const MaskKey* key);

// XORs n bytes with the key, the first of them being byte `phase` (0-3) of the key's cycle; to
// and from may be the same.
void mask_copy(unsigned char* to, const unsigned char* from, std::size_t n, const MaskKey& key,
               std::size_t phase = 0);

// Mask keys a peer cannot predict, as RFC 6455 asks: drawn from OpenSSL's generator, many at a
// time.
class MaskKeys {
 public:
  // Empty only when OpenSSL cannot produce random bytes at all.
  std::optional<MaskKey> next();

 private:
  std::array<unsigned char, 1024> pool_{};
  std::size_t at_ = pool_.size();
};

}  // namespace velmor_tunnel::mux
