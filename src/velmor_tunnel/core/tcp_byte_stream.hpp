#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "velmor_tunnel/core/transport.hpp"

namespace velmor_tunnel {

// A connected TCP socket as a ByteStream, and as the Transport of a plain relay WebSocket.
// Reads and writes may run at the same time (one of each), as the copy loops need. A write
// takes all of its data: what the socket cannot take at once is waited for.
class TcpByteStream final : public Transport {
 public:
  explicit TcpByteStream(boost::asio::ip::tcp::socket socket);

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override;
  boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> data) override;
  // Sends with MSG_MORE: the kernel holds a partial segment until the next write, so that a run
  // of copy-buffer writes reaches the peer in full segments and wakes it once, not per write.
  boost::asio::awaitable<IoResult<std::size_t>> write_some_more(std::span<const std::byte> data) override;
  boost::asio::awaitable<IoResult<void>> shutdown_write() override;
  void close() noexcept override;

  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::byte> data,
                                                     boost::asio::socket_base::message_flags flags);

  boost::asio::ip::tcp::socket socket_;
  bool direct_ = false;      // reads and writes try the system call first
  bool drained_ = false;     // the last read took less than it had room for
  unsigned read_run_ = 0;    // reads in a row that finished at once
  unsigned write_run_ = 0;
};

}  // namespace velmor_tunnel
