/*
 * Adapts a WsConnection to the ByteStream of a yamux session: reads loop until a WebSocket piece
 * carries payload bytes or ends, writes queue one Binary message each, and flush and the
 * buffered-data check pass through.
 */
#include "velmor_tunnel/mux/ws_byte_stream.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::mux {

WsByteStream::WsByteStream(std::unique_ptr<WsConnection> ws) : ws_(std::move(ws)) {}

WsByteStream::~WsByteStream() = default;

IoError ws_error_to_io(const WsError& e) {
  return IoError::with_text(IoErrorKind::other, e.display(), e.code());
}

asio::awaitable<IoResult<std::size_t>> WsByteStream::read_some(std::span<std::byte> buf) {
  for (;;) {
    auto got = co_await ws_->read(buf);
    if (!got) co_return unexpected(std::move(got).error());
    // end is set by the peer's Close or the connection's end, and reads as 0, end of stream.
    if (got->end) co_return std::size_t{0};
    // An empty Binary message carries nothing and is no end.
    if (got->n > 0) co_return got->n;
  }
}

asio::awaitable<IoResult<std::size_t>> WsByteStream::write_some(std::span<const std::byte> data) {
  auto queued = ws_->queue(WsOpcode::binary, data);
  if (!queued) co_return unexpected(std::move(queued).error());
  // All bytes count as written, since queue() frames the whole payload as one message or fails.
  co_return data.size();
}

asio::awaitable<IoResult<void>> WsByteStream::flush() { return ws_->flush(); }

bool WsByteStream::has_buffered_data() const noexcept { return ws_->has_buffered_data(); }

asio::awaitable<IoResult<void>> WsByteStream::shutdown_write() { co_return IoResult<void>{}; }

}  // namespace velmor_tunnel::mux
