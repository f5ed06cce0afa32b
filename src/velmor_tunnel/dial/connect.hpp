#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/dial/resolve.hpp"
#include "velmor_tunnel/mux/inbound.hpp"
#include "velmor_tunnel/mux/mux_handle.hpp"
#include "velmor_tunnel/mux/mux_stream.hpp"
#include "velmor_tunnel/mux/ws_connection.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"
#include "velmor_tunnel/tls/client_context.hpp"

namespace velmor_tunnel::dial {

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{20000};
inline constexpr std::chrono::milliseconds HELLO_TIMEOUT{20000};

// The two limits of a dial, the TLS context of a wss relay, the multiplexer's settings and the
// name lookup; tests shorten the limits and waits, bring their own CA and their own resolver.
// Nothing on the command line reaches them.
struct DialOptions {
  std::chrono::milliseconds connect = CONNECT_TIMEOUT;
  std::chrono::milliseconds hello = HELLO_TIMEOUT;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null: the compiled-in public roots
  mux::yamux::Config mux;                          // its defaults: the relay connection's values
  BlockingLookup lookup;                           // empty: the system resolver
  mux::WsSettings ws;                              // the WebSocket's, e.g. the wait after a Close
};

struct RelayConnection {
  mux::MuxStream control_stream;
  proto::msg::HelloAck ack;
  mux::MuxHandle mux;
  mux::InboundReceiver inbound;
};

// One relay connection: WebSocket (ws or wss), yamux client session, control stream, Hello,
// HelloAck. One attempt; logs nothing.
boost::asio::awaitable<TunnelResult<RelayConnection>> connect(std::string url, proto::msg::Role role,
                                                              std::string session_id,
                                                              std::string token, DialOptions options = {});

}  // namespace velmor_tunnel::dial
