#pragma once
// The two values of RFC 6455's opening handshake (section 4): the client's random key and the
// server's proof that it read it. OpenSSL makes both (its generator, SHA-1, Base64).

#include <optional>
#include <string>
#include <string_view>

namespace velmor_tunnel::mux {

// A fresh Sec-WebSocket-Key: 16 random bytes in Base64. Empty only when OpenSSL cannot produce
// random bytes at all.
std::optional<std::string> new_ws_key();

// The Sec-WebSocket-Accept that answers key.
std::string ws_accept_for(std::string_view key);

}  // namespace velmor_tunnel::mux
