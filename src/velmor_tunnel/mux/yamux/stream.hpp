#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "velmor_tunnel/core/byte_stream.hpp"

namespace velmor_tunnel::mux::yamux {

namespace detail {
struct StreamCore;
}

// One yamux stream: a byte stream whose reads and writes go through the session (one read and
// one write may run at the same time). shutdown_write() sends FIN (half-close); reset() sends
// RST. Destroying a stream before its FIN resets it; after its FIN it stays open for the peer
// (what still arrives is thrown away) until the peer's FIN or RST or the session's end. Reads
// and writes support per-operation cancellation; a cancelled read takes no data. Reads hand out
// buffered data before they report the end (0 after the peer's FIN) or a failure.
class Stream final : public ByteStream {
 public:
  explicit Stream(std::shared_ptr<detail::StreamCore> core);
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream() override;

  std::uint32_t id() const noexcept;

  boost::asio::awaitable<IoResult<std::size_t>> read_some(std::span<std::byte> buf) override;
  boost::asio::awaitable<IoResult<std::size_t>> write_some(std::span<const std::byte> data) override;
  boost::asio::awaitable<IoResult<void>> shutdown_write() override;
  // Sends what the session has queued now, instead of once this turn of the event loop ends.
  boost::asio::awaitable<IoResult<void>> flush() override;
  bool has_buffered_data() const noexcept override;
  void reset();
  // The failure that its reads and writes report from now on, once the stream was reset or cut
  // off by its session's end (then with the session's cause); none while it is usable.
  std::optional<IoError> failure() const;

 private:
  std::shared_ptr<detail::StreamCore> core_;
};

}  // namespace velmor_tunnel::mux::yamux
