#pragma once
// An in-memory ByteStream for the frame tests: reads from a fixed input in chunks of at most
// read_chunk bytes, records what is written and when it is flushed, and fails on request.

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "proto/test_bytes.hpp"
#include "velmor_tunnel/core/byte_stream.hpp"

namespace velmor_tunnel::proto::testing {

class MemoryStream final : public ByteStream {
 public:
  explicit MemoryStream(Bytes input = {}) : input_(std::move(input)) {}

  std::size_t read_chunk = std::numeric_limits<std::size_t>::max();
  std::size_t write_chunk = std::numeric_limits<std::size_t>::max();
  bool write_takes_nothing = false;  // write_some returns 0
  bool write_fails = false;
  bool flush_fails = false;

  Bytes output;
  // "write N" for each accepted write, "flush" for each flush, in order.
  std::vector<std::string> events;

  std::size_t unread() const { return input_.size() - pos_; }

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override {
    const std::size_t n = std::min({buf.size(), read_chunk, input_.size() - pos_});
    if (n) std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }

  boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> data) override {
    if (write_fails) co_return unexpected(IoError::make(IoErrorKind::broken_pipe, "broken pipe"));
    if (write_takes_nothing) co_return std::size_t{0};
    const std::size_t n = std::min(data.size(), write_chunk);
    output.insert(output.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    events.push_back("write " + std::to_string(n));
    co_return n;
  }

  boost::asio::awaitable<IoResult<void>> flush() override {
    events.push_back("flush");
    if (flush_fails) co_return unexpected(IoError::make(IoErrorKind::other, "flush failed"));
    co_return IoResult<void>{};
  }

  boost::asio::awaitable<IoResult<void>> shutdown_write() override { co_return IoResult<void>{}; }

 private:
  Bytes input_;
  std::size_t pos_ = 0;
};

}  // namespace velmor_tunnel::proto::testing
