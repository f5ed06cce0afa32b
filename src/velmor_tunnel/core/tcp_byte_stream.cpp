#include "velmor_tunnel/core/tcp_byte_stream.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmor_tunnel {

namespace {

// A started operation that the kernel could finish at once still has its completion queued on
// the io_context, a round through the event loop for every read and write of a transfer. So
// each call first tries the system call itself, and only when it would block waits through
// Asio. After a run of such immediate results one call takes the queued path, so that a copy
// loop whose both ends are always ready still lets other work on its thread run.
constexpr unsigned MAX_IMMEDIATE_RUN = 16;

// A plain function, not a coroutine: it runs on every read and write.
bool may_try_now(unsigned& run, const asio::cancellation_state& cs) {
  if (run >= MAX_IMMEDIATE_RUN) {
    run = 0;
    return false;
  }
  return cs.cancelled() == asio::cancellation_type::none;
}

}  // namespace

TcpByteStream::TcpByteStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  // Only the calls below see this: Asio's own operations keep the descriptor non-blocking
  // anyway. A socket that refuses it simply never takes the direct path.
  boost::system::error_code ec;
  socket_.non_blocking(true, ec);
  direct_ = !ec;
}

asio::awaitable<IoResult<std::size_t>> TcpByteStream::read_some(std::span<std::byte> buf) {
  // After a short read the socket is most likely drained: Asio's own read tries once anyway.
  bool now = direct_ && !buf.empty() && !drained_;
  drained_ = false;
  if (now) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    now = may_try_now(read_run_, cs);
  }
  if (now) {
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (!would_block(ec)) {
      ++read_run_;
      if (ec == asio::error::eof) co_return std::size_t{0};
      if (ec) co_return unexpected(IoError::from_system(ec));
      drained_ = n < buf.size();
      co_return n;
    }
  }
  read_run_ = 0;
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return unexpected(IoError::from_system(ec));
  drained_ = n < buf.size();
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> TcpByteStream::write_some(std::span<const std::byte> data) {
  return send(data, 0);
}

asio::awaitable<IoResult<std::size_t>> TcpByteStream::write_some_more(std::span<const std::byte> data) {
  return send(data, MSG_MORE);
}

asio::awaitable<IoResult<std::size_t>> TcpByteStream::send(std::span<const std::byte> data,
                                                           asio::socket_base::message_flags flags) {
  bool now = direct_ && !data.empty();
  if (now) {
    const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
    now = may_try_now(write_run_, cs);
  }
  std::size_t taken = 0;
  if (now) {
    boost::system::error_code ec;
    taken = socket_.send(asio::buffer(data.data(), data.size()), flags, ec);
    if (!would_block(ec)) {
      ++write_run_;
      if (ec) co_return unexpected(IoError::from_system(ec));
      if (taken == data.size()) co_return taken;
    } else {
      taken = 0;
    }
  }
  write_run_ = 0;
  while (taken < data.size()) {
    auto rest = data.subspan(taken);
    auto [ec, n] = co_await socket_.async_send(asio::buffer(rest.data(), rest.size()), flags,
                                               asio::as_tuple(asio::use_awaitable));
    if (ec) co_return unexpected(IoError::from_system(ec));
    if (n == 0) break;
    taken += n;
  }
  co_return taken;
}

asio::awaitable<IoResult<void>> TcpByteStream::shutdown_write() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return unexpected(IoError::from_system(ec));
  co_return IoResult<void>{};
}

void TcpByteStream::close() noexcept {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace velmor_tunnel
