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

namespace velmor_tunnel::mux {

using PlainWs = boost::beast::websocket::stream<FrameBufferedStream<boost::beast::tcp_stream>>;
using TlsWs = boost::beast::websocket::stream<
    FrameBufferedStream<boost::beast::ssl_stream<boost::beast::tcp_stream>>>;

struct WsReadResult {
  boost::system::error_code ec;
  bool binary = false;  // the message read was Binary (otherwise Text)
};

// Used only on the thread of the socket's executor (the relay connection's context); one read
// and one write may be in flight at the same time, as Beast allows. Both support terminal
// cancellation.
struct WsConnection::Impl {
  virtual ~Impl() = default;
  // Appends the next data message to buf; Close arrives as websocket::error::closed.
  virtual boost::asio::awaitable<WsReadResult> read(boost::beast::flat_buffer& buf) = 0;
  // Sends data as one unfragmented Binary message.
  virtual boost::asio::awaitable<boost::system::error_code> write_binary(boost::asio::const_buffer data) = 0;
  // Closes the socket at once (no Close frame, no TLS close_notify); pending operations fail.
  virtual void drop() = 0;
};

// Wrap a stream whose handshake (client or server side) is done; it is used on the thread of its
// socket's executor only. The TLS context must outlive the stream, hence it is kept here.
std::unique_ptr<WsConnection> make_ws_connection(PlainWs ws);
std::unique_ptr<WsConnection> make_ws_connection(TlsWs ws, std::shared_ptr<boost::asio::ssl::context> ctx);

// Room for a whole message as the session writes it (at most a flush threshold's worth plus
// one frame): a client masks its frames through this buffer, and one of Beast's default 4096
// bytes split each message into three socket writes, the last a small one that Nagle holds back.
inline constexpr std::size_t WS_WRITE_BUFFER_BYTES = 65536;

// The settings every relay WebSocket uses: one Binary frame per message, never fragmented.
template <class Ws>
void apply_ws_settings(Ws& ws) {
  ws.auto_fragment(false);
  ws.binary(true);
  ws.write_buffer_bytes(WS_WRITE_BUFFER_BYTES);
}

}  // namespace velmor_tunnel::mux
