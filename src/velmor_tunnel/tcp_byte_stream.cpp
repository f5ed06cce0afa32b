/*
 * Adapts an Asio TCP socket to the byte-stream calls, turning Boost error codes into IoError
 * results.
 */
#include "velmor_tunnel/tcp_byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace velmor_tunnel {

asio::awaitable<IoResult<std::size_t>> TcpByteStream::read_some(std::span<std::byte> buf) {
  auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()),
                                                  asio::as_tuple(asio::use_awaitable));
  // A clean end of stream becomes a zero-byte read rather than an error.
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return unexpected(IoError::from_system(ec));
  co_return n;
}

asio::awaitable<IoResult<std::size_t>> TcpByteStream::write_some(std::span<const std::byte> data) {
  // async_write_some may send only part of data; the count returned says how much.
  auto [ec, n] = co_await socket_.async_write_some(asio::buffer(data.data(), data.size()),
                                                   asio::as_tuple(asio::use_awaitable));
  if (ec) co_return unexpected(IoError::from_system(ec));
  co_return n;
}

asio::awaitable<IoResult<void>> TcpByteStream::shutdown_write() {
  boost::system::error_code ec;
  // Sends FIN while receiving goes on; the call is synchronous, done before the coroutine resumes.
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  if (ec) co_return unexpected(IoError::from_system(ec));
  co_return IoResult<void>{};
}

}  // namespace velmor_tunnel
