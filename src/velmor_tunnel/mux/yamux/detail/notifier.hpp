#pragma once
// A wake-up signal for coroutines on one strand: waiters re-check their condition after every
// notify_all(). A timer that never expires serves as the wait queue; cancelling it wakes all.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor_tunnel::mux::yamux::detail {

namespace asio = boost::asio;

// Note for every coroutine here: g++ 12 miscompiles some co_await expressions inside
// conditions and larger expressions, so each co_await stands alone as a statement, an
// initialisation or an assignment.

// True once the current operation has been cancelled (per-operation cancellation or a stop).
inline asio::awaitable<bool> is_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

class Notifier {
 public:
  explicit Notifier(const asio::any_io_executor& strand)
      : timer_(strand, asio::steady_timer::time_point::max()) {}

  // Waits for the next notify_all(); false when the waiting operation was cancelled instead.
  // Callers switch off throw_if_cancelled so that cancellation comes back as false.
  asio::awaitable<bool> wait() {
    {
      auto r19 = co_await is_cancelled();
      if (r19) co_return false;
    }
    co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    bool cancelled = co_await is_cancelled();
    co_return !cancelled;
  }
  void notify_all() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace velmor_tunnel::mux::yamux::detail
