#pragma once
// The frames this end sends on a relay WebSocket. They are written here and not by Beast so that
// the messages of one turn of the session's writer leave in one system call (see
// ws_write_queue.hpp); Beast still makes the upgrade and reads every frame. Each is a final,
// unfragmented frame, masked as RFC 6455 requires of a client (the development relay writes
// unmasked server frames with the same code).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace velmor_tunnel::mux {

using MaskKey = std::array<unsigned char, 4>;

// The opcodes of the frames written here.
enum class WsOpcode : unsigned char { text = 0x1, binary = 0x2, ping = 0x9 };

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
