#pragma once
// The write side under a relay WebSocket. Beast sends one message per call and completes each
// through the event loop: a queued handler and a reactor poll for every message. Here whole
// frames collect in one buffer and a flush hands all of them to the socket in one call. On a
// plain socket that call is tried at once, so a socket with room takes a whole turn of the
// session's writer without a handler queued; only what the socket cannot take now waits through
// Asio. Beast's own writes (the upgrade request, its Pong and Close answers) come through
// async_write_some and join the same queue between whole frames: the bytes leave in the order
// they were written.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "velmor_tunnel/mux/detail/layer_teardown.hpp"
#include "velmor_tunnel/core/detail/wait_list.hpp"
#include "velmor_tunnel/core/io_error.hpp"

namespace velmor_tunnel::mux {

// Next is beast::tcp_stream or an SSL stream over one. A stream layer as Beast expects it, plus
// append(), failure() and flush() for the byte-stream adapter. It may be moved only while nothing
// is being written (after the upgrade, before the session starts).
template <class Next>
class WriteQueueStream {
 public:
  using next_layer_type = Next;
  static constexpr bool hands_teardown_down = true;  // closing goes to the layer below
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit WriteQueueStream(Args&&... args) : next_(std::forward<Args>(args)...), q_(std::make_unique<Queue>()) {}

  WriteQueueStream(WriteQueueStream&&) = default;

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  // Room for n bytes at the end of the queue, to be filled at once.
  unsigned char* append(std::size_t n) {
    auto* room = static_cast<unsigned char*>(q_->out.prepare(n).data());
    q_->out.commit(n);
    q_->appended += n;
    return room;
  }

  // The first failure of a write; every later flush reports it too.
  boost::system::error_code failure() const noexcept { return q_->failed; }

  // Sends everything queued so far. Completes once the socket has taken it, or with the first
  // failure. Cancelling it fails the connection's writing when it was the one writing: part of
  // a frame may have gone out.
  boost::asio::awaitable<boost::system::error_code> flush() {
    auto ec = co_await flush_until(q_->appended);
    co_return ec;
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, boost::system::error_code& ec) {
    return next_.read_some(buffers, ec);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return next_.read_some(buffers);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast writes synchronously only in paths this library does not take (its blocking calls);
  // such bytes are queued, tried at once, and otherwise leave with the next flush.
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    auto n = queue_copy(buffers);
    if (!q_->writing) send_now();
    ec = q_->failed;
    return ec ? 0 : n;
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    boost::system::error_code ec;
    auto n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Beast's own writes: queued at once (so they follow every frame queued before them) and
  // complete once the socket has taken their bytes, also while the session keeps the queue
  // busy. A cancelled one completes at once; its bytes stay queued. (It cancels the socket's
  // write only when it is the one writing, which happens only once the session is ending:
  // Beast writes from within the session reader's read, and that read is cancelled only then.)
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const std::size_t n = queue_copy(buffers);
    const std::uint64_t end = q_->appended;
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, n, end](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto ex = boost::asio::get_associated_executor(handler, get_executor());
          auto done = [h = std::move(handler), n](std::exception_ptr e, boost::system::error_code ec) mutable {
            if (e) ec = boost::asio::error::operation_aborted;
            std::move(h)(ec, ec ? 0 : n);
          };
          auto on_ex = boost::asio::bind_executor(ex, std::move(done));
          boost::asio::co_spawn(get_executor(), flush_for_beast(end),
                                boost::asio::bind_cancellation_slot(slot, std::move(on_ex)));
        },
        token);
  }

 private:
  struct Queue {
    boost::beast::flat_buffer out;        // queued, not yet handed to the socket
    boost::beast::flat_buffer in_flight;  // under the asynchronous write in progress
    std::uint64_t appended = 0;           // bytes ever queued
    std::uint64_t taken = 0;              // bytes ever taken by the socket
    bool writing = false;
    bool non_blocking = false;  // the socket's own calls return at once instead of blocking
    boost::system::error_code failed;
    velmor_tunnel::detail::WaitList written;  // flushes waiting for the socket to take more
  };

  // Ends an asynchronous write's turn however the write ends (an initiation may throw too).
  struct WriteTurn {
    explicit WriteTurn(Queue& queue) : q(queue) {}
    WriteTurn(const WriteTurn&) = delete;
    WriteTurn& operator=(const WriteTurn&) = delete;
    Queue& q;
    ~WriteTurn() {
      q.in_flight.clear();
      q.writing = false;
      q.written.wake_all();
    }
  };

  // Sends the queue until the socket has taken every byte before position `end`.
  boost::asio::awaitable<boost::system::error_code> flush_until(std::uint64_t end) {
    auto& q = *q_;
    for (;;) {
      if (q.taken >= end) co_return boost::system::error_code{};
      if (q.failed) co_return q.failed;
      if (q.writing) {  // another flush has the socket; it wakes us as the socket takes bytes
        bool woken = co_await q.written.wait();
        if (!woken) co_return boost::asio::error::operation_aborted;
        continue;
      }
      send_now();
      if (q.taken >= end || q.failed) continue;
      q.writing = true;
      std::swap(q.out, q.in_flight);
      WriteTurn turn(q);
      auto [ec, n] = co_await boost::asio::async_write(next_, q.in_flight.data(),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      q.taken += n;
      if (ec) q.failed = ec;
    }
  }

  // A cancellation that comes while the flush is already done is still reported: Beast's
  // operation would otherwise go on without ever seeing it.
  boost::asio::awaitable<boost::system::error_code> flush_for_beast(std::uint64_t end) {
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    auto ec = co_await flush_until(end);
    auto cs = co_await boost::asio::this_coro::cancellation_state;
    if (!ec && cs.cancelled() != boost::asio::cancellation_type::none) ec = boost::asio::error::operation_aborted;
    co_return ec;
  }

  static constexpr bool PLAIN = std::is_same_v<Next, boost::beast::tcp_stream>;

  template <class ConstBuffers>
  std::size_t queue_copy(const ConstBuffers& buffers) {
    const std::size_t n = boost::asio::buffer_size(buffers);
    boost::asio::buffer_copy(boost::asio::buffer(append(n), n), buffers);
    return n;
  }

  // On a plain socket, one system call takes what it can of the queue now. TLS records are
  // made by the SSL stream, whose writes only go through Asio.
  void send_now() {
    if constexpr (PLAIN) {
      auto& q = *q_;
      auto& socket = next_.socket();
      boost::system::error_code ec;
      if (!q.non_blocking) {
        socket.non_blocking(true, ec);
        if (ec) return;  // then Asio's write does it all
        q.non_blocking = true;
      }
      std::size_t n = socket.write_some(q.out.data(), ec);
      if (would_block(ec)) return;
      if (ec) {
        q.failed = ec;
        return;
      }
      q.out.consume(n);
      q.taken += n;
      if (n > 0) q.written.wake_all();
    }
  }

  Next next_;
  std::unique_ptr<Queue> q_;
};

}  // namespace velmor_tunnel::mux
