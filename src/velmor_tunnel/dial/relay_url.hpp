#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmor_tunnel/core/error.hpp"

namespace velmor_tunnel::dial {

// A relay URL taken apart for the WebSocket connect.
struct RelayUrl {
  bool tls = false;          // "wss"
  std::string host;          // to resolve and for TLS (an IPv6 address without brackets)
  std::uint16_t port = 0;    // the URL's, else 80 / 443
  std::string host_header;   // the authority without user information: host, and ":port" when written
  std::string target;        // path and query, "/" when the path is empty
};

// "ws" or "wss" URLs with a non-empty host; anything else is a WsError.
Result<RelayUrl, WsError> parse_relay_url(std::string_view url);

}  // namespace velmor_tunnel::dial
