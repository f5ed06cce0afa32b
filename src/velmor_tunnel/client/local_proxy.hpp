#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "velmor_tunnel/core/cancellation_token.hpp"
#include "velmor_tunnel/client/relay_client.hpp"
#include "velmor_tunnel/core/error.hpp"

namespace velmor_tunnel::client {

// The pause after an accept failure that concerns one connection or a passing shortage
// (descriptors, buffers, memory): it doubles from the first value up to the last, and the next
// accepted connection sets it back.
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE_FIRST{5};
inline constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE_MAX{1000};

// Forwards every connection accepted on the listener as one relay stream until the stop token
// fires (success) or the relay connection ends (TunnelError::Closed "relay connection dropped").
// Both tokens are watched while a connection's handshake is pending, and while the loop pauses
// after a passing accept failure; any other accept failure ends it with TunnelError::Io.
boost::asio::awaitable<TunnelResult<void>> run_local_proxy(boost::asio::ip::tcp::acceptor listener,
                                                           const RelayClient& client,
                                                           CancellationToken stop);

// The task of one forwarded connection: copies until both directions ended, then logs
// "closed" (or "closed: {error}" at DEBUG).
boost::asio::awaitable<void> pipe_local_connection(boost::asio::ip::tcp::socket local,
                                                   mux::MuxStream stream,
                                                   boost::asio::ip::tcp::endpoint peer);

}  // namespace velmor_tunnel::client
