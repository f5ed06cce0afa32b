#include "velmor_tunnel/mux/ws_byte_stream.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/websocket/error.hpp>

#include "velmor_tunnel/mux/ws_connection_impl.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

namespace velmor_tunnel::mux {

struct WsByteStream::State {
  std::unique_ptr<WsConnection> ws;
  beast::flat_buffer pending;  // the unread rest of the last Binary message
  bool eof = false;
};

namespace {

// The ways Beast reports that the peer closed or the connection ended: end of stream, not
// errors. operation_aborted is what Beast gives once the stream has already closed or failed.
bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == websocket::error::closed || ec == asio::error::eof ||
         ec == asio::ssl::error::stream_truncated || ec == asio::error::operation_aborted;
}

}  // namespace

WsByteStream::WsByteStream(std::unique_ptr<WsConnection> ws) : s_(std::make_unique<State>()) {
  s_->ws = std::move(ws);
}

WsByteStream::~WsByteStream() = default;

IoError ws_error_to_io(const WsError& e) {
  return IoError::with_text(IoErrorKind::other, e.display(), e.code());
}

asio::awaitable<IoResult<std::size_t>> WsByteStream::read_some(std::span<std::byte> buf) {
  auto& s = *s_;
  for (;;) {
    if (s.pending.size() > 0) {
      std::size_t n = std::min(s.pending.size(), buf.size());
      std::memcpy(buf.data(), s.pending.data().data(), n);
      s.pending.consume(n);
      co_return n;
    }
    if (s.eof) co_return std::size_t{0};
    s.pending.clear();
    auto impl = s.ws->impl();
    auto r = co_await impl->read(s.pending);
    if (r.ec) {
      if (is_end_of_stream(r.ec)) {
        s.pending.clear();
        s.eof = true;
        continue;
      }
      co_return unexpected(ws_error_to_io(WsError::from_code(r.ec)));
    }
    // Text messages are dropped; Ping and Pong never surface from Beast's read.
    if (!r.binary) s.pending.clear();
  }
}

asio::awaitable<IoResult<std::size_t>> WsByteStream::write_some(std::span<const std::byte> data) {
  auto ec = s_->ws->impl()->queue_binary(asio::const_buffer(data.data(), data.size()));
  if (ec) co_return unexpected(ws_error_to_io(WsError::from_code(ec)));
  co_return data.size();
}

asio::awaitable<IoResult<void>> WsByteStream::flush() {
  auto impl = s_->ws->impl();
  auto ec = co_await impl->flush();
  if (ec) co_return unexpected(ws_error_to_io(WsError::from_code(ec)));
  co_return IoResult<void>{};
}

bool WsByteStream::has_buffered_data() const noexcept {
  return s_->pending.size() > 0 || s_->ws->impl()->has_buffered_message();
}

asio::awaitable<IoResult<void>> WsByteStream::shutdown_write() { co_return IoResult<void>{}; }

}  // namespace velmor_tunnel::mux
