#pragma once
// The bind-and-proxy run of `proxy`.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "velmor_tunnel/core/cancellation_token.hpp"
#include "velmor_tunnel/client/relay_client.hpp"
#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/core/io_error.hpp"

namespace velmor_tunnel::client {

inline constexpr int LISTEN_BACKLOG = 128;

// Opens, binds (reusing the address) and listens with backlog LISTEN_BACKLOG; the error is the
// system's.
IoResult<boost::asio::ip::tcp::acceptor> bind_listener(const boost::asio::any_io_executor& ex,
                                                       const boost::asio::ip::tcp::endpoint& at);

// Binds the listen address (backlog LISTEN_BACKLOG) and forwards every accepted connection
// through the relay until the stop token fires or the relay connection ends.
boost::asio::awaitable<TunnelResult<void>> run_proxy(boost::asio::ip::tcp::endpoint listen,
                                                     const RelayClient& client, CancellationToken stop);

}  // namespace velmor_tunnel::client
