#pragma once
// The relay's side of one WebSocket: the byte stream of its yamux server session, with the
// fault modes tests ask for and counters of what the client sent.

#include <atomic>
#include <memory>

#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/byte_stream.hpp"
#include "velmor_tunnel/core/transport.hpp"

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

// The server side of the library's own WebSocket framing (velmor_tunnel/mux/ws_connection.hpp)
// over the connection, after the upgrade: one receive takes every frame queued in the socket,
// one send every message of a turn of the session's writer, as at our ends. received: the bytes
// that came behind the upgrade request. Used on the executor's thread only.
std::shared_ptr<RelayWs> make_relay_ws(boost::asio::any_io_executor ex,
                                       std::unique_ptr<velmor_tunnel::Transport> transport,
                                       std::span<const std::byte> received);

// A ByteStream that forwards to a shared RelayWs (the session owns it, the relay keeps a
// handle for faults and counters).
std::unique_ptr<velmor_tunnel::ByteStream> share(std::shared_ptr<RelayWs> ws);

}  // namespace devplatform
