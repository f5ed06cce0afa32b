#pragma once
// The peer's side of a connection for the harnesses: hands out the input in pieces of at most
// `chunk` bytes, as a yamux stream or a socket may deliver it, then ends; takes every write.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/byte_stream.hpp"

namespace velmor_tunnel::fuzz {

class InputStream final : public ByteStream {
 public:
  InputStream(std::span<const std::byte> in, std::size_t chunk) : in_(in), chunk_(chunk) {}

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override {
    const std::size_t n = std::min({buf.size(), in_.size(), chunk_});
    if (n) std::memcpy(buf.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return n;
  }
  boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> data) override {
    co_return data.size();
  }
  boost::asio::awaitable<IoResult<void>> shutdown_write() override { co_return IoResult<void>{}; }

 private:
  std::span<const std::byte> in_;
  std::size_t chunk_;
};

}  // namespace velmor_tunnel::fuzz
