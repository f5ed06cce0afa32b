#pragma once
// The relay's side of one WebSocket: the byte stream of its yamux server session, with the
// fault modes tests ask for and counters of what the client sent.

#include <atomic>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "velmor_tunnel/core/byte_stream.hpp"
#include "velmor_tunnel/mux/ws_connection_buffer.hpp"
#include "velmor_tunnel/mux/ws_write_queue.hpp"

namespace devplatform {

struct WsCounters {
  std::atomic<std::uint64_t> messages{0};        // Binary messages received
  std::atomic<std::uint64_t> bytes{0};           // their payload bytes
  std::atomic<std::uint64_t> split_messages{0};  // messages that did not hold whole yamux frames
  std::atomic<std::uint64_t> empty_messages{0};  // empty Binary messages received
  std::atomic<std::uint64_t> pings{0};           // yamux Pings (SYN) from the client
  std::atomic<std::uint64_t> go_aways{0};        // yamux GoAways from the client
};

struct WsFaults {
  std::atomic<bool> noise{false};          // send Text, Ping and an empty Binary before each message
  std::atomic<bool> mute_pings{false};     // hide the client's Pings from the session (no answers)
  std::atomic<bool> ignore_go_away{false}; // hide the client's GoAway (never answered)
};

class RelayWs : public velmor_tunnel::ByteStream {
 public:
  WsCounters counters;
  WsFaults faults;
  // Closes the TCP connection at once.
  virtual void drop() = 0;
  // Sends a WebSocket Close (normal) without waiting.
  virtual void send_close() = 0;
};

// Beast's WebSocket over the library's read buffer and write queue (see
// velmor_tunnel/mux/ws_connection_buffer.hpp and ws_write_queue.hpp): one receive takes every
// message queued in the socket, one send every message of a turn of the session's writer.
template <class Next>
using ServerWsOver = boost::beast::websocket::stream<
    velmor_tunnel::mux::FrameBufferedStream<velmor_tunnel::mux::WriteQueueStream<Next>>>;
using PlainServerWs = ServerWsOver<boost::beast::tcp_stream>;
using TlsServerWs = ServerWsOver<boost::asio::ssl::stream<boost::beast::tcp_stream>>;

// The stream's handshake is done; it is used on its socket's thread only.
std::shared_ptr<RelayWs> make_relay_ws(PlainServerWs ws);
std::shared_ptr<RelayWs> make_relay_ws(TlsServerWs ws);

// A ByteStream that forwards to a shared RelayWs (the session owns it, the relay keeps a
// handle for faults and counters).
std::unique_ptr<velmor_tunnel::ByteStream> share(std::shared_ptr<RelayWs> ws);

}  // namespace devplatform
