/*
 * Builds both WebSocket handshake values with OpenSSL: a Base64 key from 16 random bytes, and the
 * accept value as Base64 of SHA-1 over the key plus the fixed GUID.
 */
#include "velmor_tunnel/mux/ws_handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace velmor_tunnel::mux {
namespace {

std::string base64(const unsigned char* data, int n) {
  // Enough room for both callers' inputs: 20 digest bytes encode to 28 characters plus the
  // terminator EVP_EncodeBlock writes.
  unsigned char out[64];
  const int len = EVP_EncodeBlock(out, data, n);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
}

}  // namespace

std::optional<std::string> new_ws_key() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  return base64(raw, sizeof raw);
}

std::string ws_accept_for(std::string_view key) {
  static constexpr std::string_view GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in(key);
  in += GUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64(digest, SHA_DIGEST_LENGTH);
}

}  // namespace velmor_tunnel::mux
