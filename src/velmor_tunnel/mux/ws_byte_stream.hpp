#pragma once

#include <memory>

#include "velmor_tunnel/core/byte_stream.hpp"
#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/mux/ws_connection.hpp"

namespace velmor_tunnel::mux {

// A relay WebSocket as the byte stream of its yamux session: each write leaves as exactly one
// Binary message with the next flush; the payloads of the Binary messages received read as one
// continuous stream. Text, Ping and Pong messages are skipped; the relay's Close or the end of
// the connection read as end of stream, a protocol fault as its error. One read and one write
// or flush may run at the same time. Never starts a WebSocket closing handshake: destroying it
// drops the connection (or lets an answered Close finish).
class WsByteStream final : public ByteStream {
 public:
  explicit WsByteStream(std::unique_ptr<WsConnection> ws);
  ~WsByteStream() override;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override;
  // Takes all of data, always, as one message, queued without a system call.
  boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> data) override;
  // Hands every queued message to the transport in one write.
  boost::asio::awaitable<IoResult<void>> flush() override;
  bool has_buffered_data() const noexcept override;
  // The multiplexer never half-closes its transport; there is no close path of our own.
  boost::asio::awaitable<IoResult<void>> shutdown_write() override;

 private:
  std::unique_ptr<WsConnection> ws_;
};

// An error of the WebSocket client as an I/O error of kind other with the error's text.
IoError ws_error_to_io(const WsError& e);

}  // namespace velmor_tunnel::mux
