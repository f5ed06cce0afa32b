#pragma once
// A WebSocket after its upgrade, framed here from the first byte (RFC 6455) over a Transport, for
// both ends: the client at our ends, the server in the development relay.
//
// Beast's websocket::stream is not used: it reads and writes one message per call, each call
// completing through the event loop, so that a burst costs a system call and a queued handler
// per message; and its closing handshake waits for the peer's TCP close without a limit, so that
// a relay's Close (or a broken frame) left the connection hanging. Here one transport read takes
// everything received and every whole frame in it is parsed at once, one transport write takes
// every frame queued since the last flush, and a Close or a fault ends the stream at once, the
// TCP connection following within WsSettings::close_wait.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/io_error.hpp"
#include "velmor_tunnel/core/transport.hpp"
#include "velmor_tunnel/mux/ws_frame.hpp"
#include "velmor_tunnel/mux/ws_frame_reader.hpp"

namespace velmor_tunnel::mux {

// One transport read takes at most this much: a burst of the peer's frames, bounded.
inline constexpr std::size_t WS_READ_BUFFER = 64 * 1024;
// After a Close (or a fault), how long the peer has to close TCP before this end does.
inline constexpr std::chrono::milliseconds WS_CLOSE_WAIT{1000};

struct WsSettings {
  std::chrono::milliseconds close_wait = WS_CLOSE_WAIT;
  std::uint64_t max_message = WS_MAX_MESSAGE;
};

// What one read gave.
struct WsPiece {
  std::size_t n = 0;         // payload bytes of a Binary message placed
  bool message_end = false;  // they end their message (an empty message: n == 0)
  bool end = false;          // the stream is over (a Close received, the connection ended); n == 0
};

// Used on the thread of its executor only (the transport's); one read and one flush may be in
// flight at the same time. Destroying it drops the connection at once, unless a closing
// handshake is finishing, which then ends it within close_wait.
class WsConnection {
 public:
  // received: what came in behind the upgrade's HTTP head, the first frame bytes.
  WsConnection(boost::asio::any_io_executor ex, std::unique_ptr<Transport> transport, WsRole role,
               std::span<const std::byte> received = {}, WsSettings settings = {});
  ~WsConnection();
  WsConnection(const WsConnection&) = delete;
  WsConnection& operator=(const WsConnection&) = delete;

  // The payloads of the Binary messages, in order; Text is dropped, a Ping answered with a Pong
  // (between whole messages, at once unless a flush is under way, which then takes it), a Pong
  // ignored. After a Close every read ends; after a fault or a broken connection every read
  // fails with its cause (an I/O error of kind other for a fault). Either way we answer a Close
  // with ours, and the connection is closed once the peer closes it, or after close_wait.
  boost::asio::awaitable<IoResult<WsPiece>> read(std::span<std::byte> buf);
  // The next read gives Binary payload bytes at once.
  bool has_buffered_data() const noexcept;

  // Queues one whole, final frame (masked in the client role), without a system call. Fails
  // once the stream is over (with its cause) or our Close is queued.
  IoResult<void> queue(WsOpcode op, std::span<const std::byte> payload);
  // Hands everything queued to the transport in one write and completes once it has taken
  // it (or a flush under way has). Done at once after a Close was received; fails after a fault.
  boost::asio::awaitable<IoResult<void>> flush();

  // Starts the closing handshake with code: only the development relay does that.
  boost::asio::awaitable<void> close(std::uint16_t code);
  // Cuts the connection off at once, without a Close.
  void drop();

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velmor_tunnel::mux
