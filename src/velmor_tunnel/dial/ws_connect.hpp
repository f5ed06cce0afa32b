#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/dial/relay_url.hpp"
#include "velmor_tunnel/dial/resolve.hpp"
#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/mux/ws_connection.hpp"
#include "velmor_tunnel/tls/client_context.hpp"

namespace velmor_tunnel::dial {

// Resolve, TCP connect (addresses in the resolver's order), TLS for wss, HTTP upgrade; all of
// it within limit, else TunnelError::Io timed out "connect". Other failures are TunnelError::Ws
// naming the step that failed. A null tls is the shared context of the compiled-in roots; an
// empty lookup is the system resolver.
boost::asio::awaitable<TunnelResult<std::unique_ptr<mux::WsConnection>>> connect_websocket(
    const RelayUrl& url, std::chrono::milliseconds limit, std::shared_ptr<boost::asio::ssl::context> tls = nullptr,
    mux::WsSettings settings = {}, BlockingLookup lookup = {});

}  // namespace velmor_tunnel::dial
