#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/mux/mux_stream.hpp"

namespace velmor_tunnel::mux {

inline constexpr std::size_t INBOUND_QUEUE_LEN = 16;

namespace detail {
struct InboundQueue;
}

// The receiving end of the inbound-stream queue: the streams the relay opened, in order.
// Used on the relay connection's thread; receive() supports per-operation cancellation (a lost
// race loses no stream).
// Destroying the receiver closes the queue for the sender.
class InboundReceiver {
 public:
  explicit InboundReceiver(std::shared_ptr<detail::InboundQueue> q);
  InboundReceiver(InboundReceiver&&) noexcept;
  InboundReceiver& operator=(InboundReceiver&&) noexcept;
  ~InboundReceiver();

  // The next stream, or nullopt once the sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<MuxStream>> receive();
  // A stream that is ready now, without waiting.
  std::optional<MuxStream> try_receive();
  // True when the sender is gone and nothing is left.
  bool is_ended() const;

 private:
  std::shared_ptr<detail::InboundQueue> q_;
};

}  // namespace velmor_tunnel::mux
