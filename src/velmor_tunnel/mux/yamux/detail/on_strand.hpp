#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor_tunnel::mux::yamux::detail {

namespace asio = boost::asio;

template <class T>
asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// The caller's cancellation on its way to an operation on another strand. co_spawn's own
// forwarding (Boost 1.81) posts a raw pointer to a signal that dies with the operation, so a
// cancellation that crosses the operation's end touched freed memory (seen as crashes when a
// session ended while its WebSocket read completed). This signal is shared, and emitted only on
// the strand and only while the operation runs.
struct StrandCancel {
  asio::cancellation_signal signal;
  bool done = false;  // read and written on the strand only
};

template <class T>
asio::awaitable<std::optional<T>> run_guarded(std::shared_ptr<StrandCancel> c, asio::awaitable<T> op) {
  const auto ex = co_await asio::this_coro::executor;
  auto bound = asio::bind_cancellation_slot(c->signal.slot(), asio::use_awaitable);
  std::optional<T> r;
  try {
    r = co_await asio::co_spawn(ex, as_optional(std::move(op)), bound);
  } catch (...) {
    c->done = true;
    throw;
  }
  c->done = true;
  co_return r;
}

inline asio::awaitable<void> run_guarded(std::shared_ptr<StrandCancel> c, asio::awaitable<void> op) {
  const auto ex = co_await asio::this_coro::executor;
  auto bound = asio::bind_cancellation_slot(c->signal.slot(), asio::use_awaitable);
  try {
    co_await asio::co_spawn(ex, std::move(op), bound);
  } catch (...) {
    c->done = true;
    throw;
  }
  c->done = true;
}

// Forwards the calling coroutine's cancellation to c, on the strand; cleared by the destructor.
class ForwardCancel {
 public:
  ForwardCancel(asio::cancellation_slot slot, const asio::any_io_executor& strand, std::shared_ptr<StrandCancel> c)
      : slot_(slot) {
    if (!slot_.is_connected()) return;
    slot_.assign([c = std::move(c), strand](asio::cancellation_type type) {
      asio::dispatch(strand, [c, type] {
        if (!c->done) c->signal.emit(type);
      });
    });
  }
  ~ForwardCancel() {
    if (slot_.is_connected()) slot_.clear();
  }
  ForwardCancel(const ForwardCancel&) = delete;
  ForwardCancel& operator=(const ForwardCancel&) = delete;

 private:
  asio::cancellation_slot slot_;
};

// Runs op on the strand and resumes the caller on its own executor. Cancellation of the caller's
// operation reaches op.
template <class T>
asio::awaitable<T> on_strand(const asio::any_io_executor& strand, asio::awaitable<T> op) {
  auto c = std::make_shared<StrandCancel>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  ForwardCancel forward(state.slot(), strand, c);
  // No slot of its own: co_spawn must not install its forwarding.
  auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  auto r = co_await asio::co_spawn(strand, run_guarded(c, std::move(op)), unbound);
  co_return std::move(*r);
}

inline asio::awaitable<void> on_strand(const asio::any_io_executor& strand, asio::awaitable<void> op) {
  auto c = std::make_shared<StrandCancel>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  ForwardCancel forward(state.slot(), strand, c);
  auto unbound = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::co_spawn(strand, run_guarded(c, std::move(op)), unbound);
}

}  // namespace velmor_tunnel::mux::yamux::detail
