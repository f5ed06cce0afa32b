#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor_tunnel::detail {

namespace asio = boost::asio;

// The caller's cancellation on its way to an operation on another strand. co_spawn's own
// forwarding (Boost 1.81) posts a raw pointer to a signal that dies with the operation, so a
// cancellation that crossed the operation's end touched freed memory (seen as crashes when a
// session ended just as its WebSocket read completed). This signal is shared, and emitted only
// on the strand and only while the operation runs.
struct StrandCancel {
  asio::cancellation_signal signal;
  bool done = false;  // read and written on the strand only
  struct MarkDone {
    StrandCancel& c;
    ~MarkDone() { c.done = true; }
  };
};

// op on the strand, marking its end there (also when it throws). The result is optional because
// co_spawn needs a default-constructible one.
template <class T>
asio::awaitable<std::optional<T>> guarded(std::shared_ptr<StrandCancel> c, asio::awaitable<T> op) {
  StrandCancel::MarkDone mark{*c};
  co_return co_await std::move(op);
}

inline asio::awaitable<void> guarded(std::shared_ptr<StrandCancel> c, asio::awaitable<void> op) {
  StrandCancel::MarkDone mark{*c};
  co_await std::move(op);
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
  // co_spawn's forwarding sits on c's signal, which only the strand emits (so it runs inline).
  auto token = asio::bind_cancellation_slot(c->signal.slot(), asio::use_awaitable);
  auto r = co_await asio::co_spawn(strand, guarded(c, std::move(op)), token);
  co_return std::move(*r);
}

inline asio::awaitable<void> on_strand(const asio::any_io_executor& strand, asio::awaitable<void> op) {
  auto c = std::make_shared<StrandCancel>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  ForwardCancel forward(state.slot(), strand, c);
  auto token = asio::bind_cancellation_slot(c->signal.slot(), asio::use_awaitable);
  co_await asio::co_spawn(strand, guarded(c, std::move(op)), token);
}

// Runs op on a strand of its own, made on the caller's executor. For races (|| of the awaitable
// operators, parallel groups): the branches run on the race's executor and cancel each other
// from the thread where one completes, and a cancellation slot must never be used from two
// threads at once; on one strand the branches and their cancellations take turns.
template <class T>
asio::awaitable<T> on_own_strand(asio::awaitable<T> op) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await on_strand(asio::make_strand(ex), std::move(op));
}

}  // namespace velmor_tunnel::detail
