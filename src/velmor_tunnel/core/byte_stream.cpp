/*
 * Supplies ByteStream's default write_some_more and flush, and builds the full-length loops
 * write_all and read_exact on write_some and read_some; each loop moves its span past the returned
 * count until the span is empty.
 */
#include "velmor_tunnel/core/byte_stream.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel {

asio::awaitable<IoResult<std::size_t>> ByteStream::write_some_more(std::span<const std::byte> data) {
  return write_some(data);
}

asio::awaitable<IoResult<void>> ByteStream::flush() { co_return IoResult<void>{}; }

asio::awaitable<IoResult<void>> write_all(ByteStream& s, std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = co_await s.write_some(data);
    if (!n) co_return unexpected(std::move(n).error());
    // A write that takes nothing would loop forever, so it becomes a write_zero error; empty data
    // succeeds at once.
    if (*n == 0) co_return unexpected(IoError::make(IoErrorKind::write_zero, "write zero"));
    data = data.subspan(*n);
  }
  co_return IoResult<void>{};
}

asio::awaitable<IoResult<void>> read_exact(ByteStream& s, std::span<std::byte> buf) {
  while (!buf.empty()) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return unexpected(IoError::make(IoErrorKind::unexpected_eof, "early eof"));
    buf = buf.subspan(*n);
  }
  co_return IoResult<void>{};
}

}  // namespace velmor_tunnel
