#pragma once
// The asynchronous byte stream the library's protocol code works on: a TCP connection, a yamux
// stream, the console. Type-erased so that the codec and the copy loops compile once.

#include <cstddef>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/io_error.hpp"

namespace velmor_tunnel {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte into buf (which is not empty); 0 means end of stream.
  virtual boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) = 0;
  // Writes some of data (not empty); returns how many bytes were taken (0 only on a broken
  // stream, which callers report as "write zero").
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> data) = 0;
  // Like write_some, from a caller that writes again at once (its source holds more data
  // already): a TCP stream may then hold a partial segment back for the next write. The last
  // write of a run goes through write_some.
  virtual boost::asio::awaitable<IoResult<std::size_t>> write_some_more(std::span<const std::byte> data);
  // Pushes buffered bytes out; most streams have nothing to do.
  virtual boost::asio::awaitable<IoResult<void>> flush();
  // True when the next read completes at once with data already received (not the end).
  virtual bool has_buffered_data() const noexcept { return false; }
  // Ends the sending half (TCP send shutdown, yamux FIN); reads go on.
  virtual boost::asio::awaitable<IoResult<void>> shutdown_write() = 0;
};

// Writes all of data, failing with kind write_zero ("write zero") when a write takes nothing.
boost::asio::awaitable<IoResult<void>> write_all(ByteStream& s, std::span<const std::byte> data);
// Reads exactly buf.size() bytes; an early end is kind unexpected_eof with the text "early eof".
boost::asio::awaitable<IoResult<void>> read_exact(ByteStream& s, std::span<std::byte> buf);

}  // namespace velmor_tunnel
