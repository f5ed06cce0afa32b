#include "velmor_tunnel/cancellation_token.hpp"

#include <atomic>
#include <list>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace asio = boost::asio;

namespace velmor_tunnel {

struct Handler {
  asio::any_io_executor ex;
  asio::any_completion_handler<void(boost::system::error_code)> h;
};

struct CancellationToken::State : std::enable_shared_from_this<State> {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::list<Handler> waiters;

  // The cancellation slot is left assigned: its handler checks the flag under the lock before
  // touching the list, and clearing it here could race with an emit from another thread.
  static void complete(Handler h, boost::system::error_code ec) {
    auto ex = h.ex;
    asio::post(ex, asio::append(std::move(h.h), ec));
  }

  void add(Handler h) {
    std::unique_lock lock(mu);
    if (cancelled.load(std::memory_order_acquire)) {
      lock.unlock();
      complete(std::move(h), {});
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(h.h);
    auto it = waiters.insert(waiters.end(), std::move(h));
    if (slot.is_connected()) {
      std::weak_ptr<State> weak = weak_from_this();
      slot.assign([weak, it](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        std::unique_lock lock(self->mu);
        if (self->cancelled.load(std::memory_order_acquire)) return;  // already being completed
        Handler h = std::move(*it);
        self->waiters.erase(it);
        lock.unlock();
        complete(std::move(h), asio::error::operation_aborted);
      });
    }
  }

  void cancel() {
    std::list<Handler> woken;
    {
      std::lock_guard lock(mu);
      if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
      woken.swap(waiters);
    }
    for (auto& h : woken) complete(std::move(h), {});
  }
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { s_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept {
  return s_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> CancellationToken::wait() const {
  if (is_cancelled()) co_return;
  // The named local keeps the state alive for the whole wait. The initiation captures only a
  // raw pointer: g++ 12 can destroy temporaries of a co_await expression twice, which must not
  // touch a reference count.
  const std::shared_ptr<State> state = s_;
  State* raw = state.get();
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), void(boost::system::error_code)>(
      [raw](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        raw->add(Handler{std::move(ex), std::move(handler)});
      },
      token);
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace velmor_tunnel
