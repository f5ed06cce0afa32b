#include "velmor_tunnel/core/cancellation_token.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "velmor_tunnel/core/detail/wait_list.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel {

namespace {

using Signature = void(boost::system::error_code);

}  // namespace

// A waiter's handler is parked in the execution context it resumes on, so that a context shut
// down during the wait destroys it (and the coroutine frames it owns); the waiters of one token
// may belong to different contexts. Completions are posted and leave the cancellation slot
// assigned: its handler looks the waiter up by id and finds nothing once it has left the map.
struct CancellationToken::State : std::enable_shared_from_this<State> {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, detail::ParkedRef> waiters;

  void add(detail::Completion<Signature> c) {
    auto slot = asio::get_associated_cancellation_slot(c.handler);
    std::unique_lock lock(mu);
    if (cancelled.load(std::memory_order_acquire)) {
      lock.unlock();
      detail::post_completion(std::move(c), boost::system::error_code{});
      return;
    }
    auto id = ++next_id;
    waiters.emplace(id, detail::ParkedRef::park(std::move(c)));
    if (slot.is_connected()) {
      slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
        auto self = weak.lock();
        if (!self) return;
        detail::ParkedRef w;
        {
          std::lock_guard lock(self->mu);
          auto it = self->waiters.find(id);
          if (it == self->waiters.end()) return;  // already completed or being completed
          w = std::move(it->second);
          self->waiters.erase(it);
        }
        detail::post_completion(w.take<Signature>(),
                                boost::system::error_code(asio::error::operation_aborted));
      });
    }
  }

  void cancel() {
    std::unordered_map<std::uint64_t, detail::ParkedRef> woken;
    {
      std::lock_guard lock(mu);
      if (cancelled.exchange(true, std::memory_order_acq_rel)) return;
      woken.swap(waiters);
    }
    for (auto& [id, w] : woken) {
      detail::post_completion(w.take<Signature>(), boost::system::error_code{});
    }
  }
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

void CancellationToken::cancel() const { s_->cancel(); }

bool CancellationToken::is_cancelled() const noexcept {
  return s_->cancelled.load(std::memory_order_acquire);
}

asio::awaitable<void> CancellationToken::wait() const {
  if (is_cancelled()) co_return;
  // The named local keeps the state alive for the whole wait; the initiation captures only a
  // raw pointer (see docs/contributing.md on co_await temporaries).
  const std::shared_ptr<State> state = s_;
  State* raw = state.get();
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [ec] = co_await asio::async_initiate<decltype(token), Signature>(
      [raw](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        raw->add(detail::Completion<Signature>::make(std::move(handler), ex));
      },
      token);
  if (ec) throw boost::system::system_error(ec);
}

}  // namespace velmor_tunnel
