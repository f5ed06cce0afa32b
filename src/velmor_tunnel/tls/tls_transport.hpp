#pragma once
// TLS under a relay WebSocket, as a Transport: everything queued for one flush is encrypted into
// records that leave together, and a read decrypts every whole record the socket already holds.
//
// How its reads end: 0 for the peer's close_notify; asio::ssl::error::stream_truncated when the
// TCP stream ends without one (inside a record or not); an error in Asio's SSL category for
// whatever OpenSSL refuses (garbage, a bad record, an alert); after close() or a cancelled
// wait, operation_aborted. A write completes once the socket has taken all its records, and it
// encrypts no more than 256 KiB ahead of what the socket took.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "velmor_tunnel/core/transport.hpp"

namespace boost::asio::ssl {
class context;
}

namespace velmor_tunnel::tls {

// What a handshake gives: the transport, or the step that failed and its error. OpenSSL's
// errors are in Asio's SSL category, so that they read as Asio's own ("certificate verify
// failed").
struct TlsOutcome {
  std::unique_ptr<Transport> transport;  // null on failure
  std::string step;                      // "TLS set-up" or "TLS handshake" on failure
  boost::system::error_code ec;
};

// The client side on a connected socket: SNI and the name or address check of prepare_client,
// then the handshake under ctx (TLS 1.2 at least, no renegotiation). A terminal cancellation of
// the awaiting coroutine closes the socket and completes with operation_aborted.
boost::asio::awaitable<TlsOutcome> connect_tls(boost::asio::ip::tcp::socket socket,
                                               std::shared_ptr<boost::asio::ssl::context> ctx,
                                               std::string host);

// The server side (the development relay), with ctx's certificate and key.
boost::asio::awaitable<TlsOutcome> accept_tls(boost::asio::ip::tcp::socket socket,
                                              std::shared_ptr<boost::asio::ssl::context> ctx);

}  // namespace velmor_tunnel::tls
