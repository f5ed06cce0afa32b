#pragma once
// The Beast side of WsConnection; included only by the .cpp files that build or drive one.

#include <cstddef>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "velmor_tunnel/mux/ws_connection.hpp"
#include "velmor_tunnel/mux/ws_connection_buffer.hpp"
#include "velmor_tunnel/mux/ws_write_queue.hpp"

namespace velmor_tunnel::mux {

// Beast's WebSocket over our read buffer over our write queue over the socket (or TLS).
using PlainWs = boost::beast::websocket::stream<FrameBufferedStream<WriteQueueStream<boost::beast::tcp_stream>>>;
using TlsWs = boost::beast::websocket::stream<
    FrameBufferedStream<WriteQueueStream<boost::beast::ssl_stream<boost::beast::tcp_stream>>>>;

// The SSL stream under a TlsWs.
inline boost::beast::ssl_stream<boost::beast::tcp_stream>& ssl_layer(TlsWs& ws) {
  return ws.next_layer().next_layer().next_layer();
}

struct WsReadResult {
  boost::system::error_code ec;
  bool binary = false;  // the message read was Binary (otherwise Text)
};

// Used only on the thread of the socket's executor (the relay connection's context); one read
// and one flush may be in flight at the same time. Both support terminal cancellation.
struct WsConnection::Impl {
  virtual ~Impl() = default;
  // Appends the next data message to buf; Close arrives as websocket::error::closed.
  virtual boost::asio::awaitable<WsReadResult> read(boost::beast::flat_buffer& buf) = 0;
  // Queues data as one unfragmented, masked Binary message, which leaves with the next flush.
  // Fails, as Beast's own write would, once the connection is closed or has failed.
  virtual boost::system::error_code queue_binary(boost::asio::const_buffer data) = 0;
  // A whole Binary message with data waits in the read buffer: the next read takes it at once.
  virtual bool has_buffered_message() const noexcept = 0;
  // Hands every queued message to the socket; completes once it has taken them.
  virtual boost::asio::awaitable<boost::system::error_code> flush() = 0;
  // Closes the socket at once (no Close frame, no TLS close_notify); pending operations fail.
  virtual void drop() = 0;
};

// Wrap a stream whose handshake (client or server side) is done; it is used on the thread of its
// socket's executor only. The TLS context must outlive the stream, hence it is kept here.
std::unique_ptr<WsConnection> make_ws_connection(PlainWs ws);
std::unique_ptr<WsConnection> make_ws_connection(TlsWs ws, std::shared_ptr<boost::asio::ssl::context> ctx);

// The settings every relay WebSocket uses: one Binary frame per message, never fragmented.
template <class Ws>
void apply_ws_settings(Ws& ws) {
  ws.auto_fragment(false);
  ws.binary(true);
}

}  // namespace velmor_tunnel::mux
