#pragma once
// The frames this end sends on a relay WebSocket. They are written here and not by Beast so that
// the messages of one turn of the session's writer leave in one system call (see
// ws_write_queue.hpp); Beast still makes the upgrade and reads every frame. Each is a final,
// unfragmented Binary frame, masked as RFC 6455 requires of a client.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace velmor_tunnel::mux {

using MaskKey = std::array<unsigned char, 4>;

// Header bytes of a client frame carrying n payload bytes: 2, then 2 or 8 for the longer
// length forms, then the 4-byte mask key.
constexpr std::size_t client_frame_header_length(std::uint64_t n) {
  return 2 + (n < 126 ? 0 : n <= 0xffff ? 2 : 8) + 4;
}

// Writes the header of a final Binary frame of n payload bytes masked with key; returns its
// length. The length takes its shortest form, as receivers may insist.
std::size_t write_client_binary_header(unsigned char* out, std::uint64_t n, const MaskKey& key);

// Copies n bytes, each XORed with the key byte of its position: the payload as it goes out.
void mask_copy(unsigned char* to, const unsigned char* from, std::size_t n, const MaskKey& key);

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
