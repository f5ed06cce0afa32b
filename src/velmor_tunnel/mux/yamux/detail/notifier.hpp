#pragma once
// A wake-up signal for coroutines on one strand: waiters re-check their condition after every
// notify_all(). Waiters resume on the strand's current thread, without waking another.
//
// Note for every coroutine of this module: g++ 12 miscompiles some co_await expressions inside
// conditions and larger expressions, and may destroy a temporary of a co_await expression
// twice; so each co_await stands alone as a statement, an initialisation or an assignment, and
// its operands with captured state are named locals.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/mux/yamux/detail/parked.hpp"

namespace velmor_tunnel::mux::yamux::detail {

// True once the current operation has been cancelled (per-operation cancellation or a stop).
inline asio::awaitable<bool> is_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

class Notifier {
 public:
  using Signature = void(boost::system::error_code);

  // hop: the executor underneath the strand.
  Notifier(const asio::any_io_executor& strand, const asio::any_io_executor& hop)
      : s_(std::make_shared<State>(strand, hop, parked_of(strand))) {}

  // Waits for the next notify_all(); false when the waiting operation was cancelled instead.
  // Callers switch off throw_if_cancelled so that cancellation comes back as false.
  asio::awaitable<bool> wait() {
    bool cancelled = co_await is_cancelled();
    if (cancelled) co_return false;
    // Named, not a temporary of the co_await expression: g++ 12 may destroy such a
    // temporary twice.
    auto token = asio::as_tuple(asio::use_awaitable);
    auto init = [s = s_](auto handler) { s->add(std::move(handler)); };
    auto [ec] = co_await asio::async_initiate<decltype(token), Signature>(init, token);
    co_return !ec;
  }

  void notify_all() {
    if (s_->waiters.empty()) return;
    auto waiters = std::move(s_->waiters);
    s_->waiters.clear();
    for (auto key : waiters) {
      complete_on_strand(s_->hop, s_->parked.take<Signature>(key), boost::system::error_code{});
    }
  }

 private:
  struct State : std::enable_shared_from_this<State> {
    State(const asio::any_io_executor& ex, const asio::any_io_executor& h, Parked& p)
        : strand(ex), hop(h), parked(p) {}
    asio::any_io_executor strand;
    asio::any_io_executor hop;
    Parked& parked;
    std::vector<std::uint64_t> waiters;

    template <class Handler>
    void add(Handler&& handler) {
      // The type-erased handler has a cancellation slot of its own (chained to the original).
      auto c = Completion<Signature>::make(std::move(handler), strand);
      auto slot = asio::get_associated_cancellation_slot(c.handler);
      auto key = parked.park(std::move(c));
      waiters.push_back(key);
      if (slot.is_connected()) {
        slot.template emplace<Cancel>(Cancel{this->weak_from_this(), key});
      }
    }

    void cancel(std::uint64_t key) {
      auto it = std::find(waiters.begin(), waiters.end(), key);
      if (it == waiters.end()) return;
      waiters.erase(it);
      complete_on_strand(hop, parked.take<Signature>(key),
                         boost::system::error_code(asio::error::operation_aborted));
    }
  };

  struct Cancel {
    std::weak_ptr<State> s;
    std::uint64_t key;
    void operator()(asio::cancellation_type) {
      if (auto st = s.lock()) {
        asio::post(st->strand, [st, k = key] { st->cancel(k); });
      }
    }
  };

  std::shared_ptr<State> s_;
};

}  // namespace velmor_tunnel::mux::yamux::detail
