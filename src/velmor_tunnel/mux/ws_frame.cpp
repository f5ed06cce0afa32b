#include "velmor_tunnel/mux/ws_frame.hpp"

#include <cstring>

#include <openssl/rand.h>

namespace velmor_tunnel::mux {
namespace {

std::size_t write_frame_header(unsigned char* out, WsOpcode op, std::uint64_t n, const MaskKey* key) {
  const unsigned char mask_bit = key ? 0x80 : 0;
  std::size_t at = 0;
  out[at++] = static_cast<unsigned char>(0x80 | static_cast<unsigned char>(op));  // FIN, no extension bits
  if (n < 126) {
    out[at++] = static_cast<unsigned char>(mask_bit | n);
  } else if (n <= 0xffff) {
    out[at++] = mask_bit | 126;
    out[at++] = static_cast<unsigned char>(n >> 8);
    out[at++] = static_cast<unsigned char>(n);
  } else {
    out[at++] = mask_bit | 127;
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<unsigned char>(n >> shift);
  }
  if (!key) return at;
  std::memcpy(out + at, key->data(), key->size());
  return at + key->size();
}

}  // namespace

void mask_copy(unsigned char* to, const unsigned char* from, std::size_t n, const MaskKey& key,
               std::size_t phase) {
  // Eight bytes at a time: every key byte recurs at the same place of each 8-byte word, and
  // the compiler vectorises the loop further.
  std::uint64_t wide;
  unsigned char k8[8];
  for (std::size_t i = 0; i < 8; ++i) k8[i] = key[(i + phase) % 4];
  std::memcpy(&wide, k8, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, from + i, 8);
    w ^= wide;
    std::memcpy(to + i, &w, 8);
  }
  for (; i < n; ++i) to[i] = from[i] ^ key[(i + phase) % 4];
}

void write_frame(unsigned char* out, WsOpcode op, std::span<const std::byte> payload, const MaskKey* key) {
  const std::size_t head = write_frame_header(out, op, payload.size(), key);
  const auto* from = reinterpret_cast<const unsigned char*>(payload.data());
  if (key) {
    mask_copy(out + head, from, payload.size(), *key);
  } else if (!payload.empty()) {
    std::memcpy(out + head, from, payload.size());
  }
}

std::optional<MaskKey> MaskKeys::next() {
  if (at_ == pool_.size()) {
    // OpenSSL's generator fails only when it cannot be seeded at all. A predictable key would
    // let a peer aim masked bytes at proxies on the way, so there is no fallback.
    if (RAND_bytes(pool_.data(), static_cast<int>(pool_.size())) != 1) return std::nullopt;
    at_ = 0;
  }
  MaskKey k;
  std::memcpy(k.data(), pool_.data() + at_, k.size());
  at_ += k.size();
  return k;
}

}  // namespace velmor_tunnel::mux
