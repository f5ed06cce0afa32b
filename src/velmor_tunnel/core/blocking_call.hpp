#pragma once
// A blocking job on a thread pool, awaited from a coroutine that resumes on its own executor with
// the job's result. Hand-made because Asio offers no cancellable blocking call on a pool.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor_tunnel {
namespace detail {

// The pool thread is still inside post() (waking the caller's thread) when the handler may
// already run; the handler, or its destruction at the context's shutdown, first waits for the
// pool thread to leave post(), so the context cannot be destroyed under it.
struct PostFence {
  std::shared_ptr<std::mutex> mu;
  explicit PostFence(std::shared_ptr<std::mutex> m) : mu(std::move(m)) {}
  PostFence(PostFence&&) noexcept = default;
  PostFence& operator=(PostFence&&) = delete;
  ~PostFence() { pass(); }
  void pass() {
    if (auto m = std::move(mu)) std::lock_guard lock(*m);
  }
};

}  // namespace detail

// Runs job() on pool. With on_cancel, cancelling the awaiting coroutine calls it (the job must
// then return soon by itself); the result is awaited all the same.
template <class R, class Pool, class F>
boost::asio::awaitable<R> blocking_call(Pool& pool, F job, std::function<void()> on_cancel = {}) {
  namespace asio = boost::asio;
  auto initiate = [&pool, job = std::move(job), on_cancel = std::move(on_cancel)](auto handler) mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (on_cancel && slot.is_connected()) {
      slot.assign([on_cancel](asio::cancellation_type) { on_cancel(); });
    }
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    asio::post(pool, [job = std::move(job), handler = std::move(handler), work = std::move(work)]() mutable {
      R result = job();
      auto mu = std::make_shared<std::mutex>();
      std::lock_guard posting(*mu);
      // Declared after the lock, so that this copy of the caller's executor is released before
      // the fence opens: a strand's copy released after its context is gone touches the strand
      // service freed with the context.
      auto back = work.get_executor();
      asio::post(back, [handler = std::move(handler), result = std::move(result), work = std::move(work),
                        fence = detail::PostFence(mu)]() mutable {
        fence.pass();
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(result));
      });
    });
  };
  return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(std::move(initiate), asio::use_awaitable);
}

}  // namespace velmor_tunnel
