#pragma once
// Completion handlers of operations that wait, and how they complete.
//
// Waiting handlers are kept in a service of the execution context: when the context shuts
// down with operations still waiting, their handlers (and the coroutine frames they own) are
// destroyed there, as Asio's own services do, instead of leaking with the session they refer to.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>

namespace velmor_tunnel::mux::yamux::detail {

namespace asio = boost::asio;

// A type-erased handler with the executor it completes on; while it waits, that executor
// counts it as outstanding work, as a pending operation does.
template <class Sig>
struct Completion {
  template <class Handler>
  static Completion make(Handler&& h, const asio::any_io_executor& fallback) {
    asio::any_io_executor ex = asio::get_associated_executor(h, fallback);
    return Completion{asio::any_completion_handler<Sig>(std::forward<Handler>(h)),
                      asio::prefer(ex, asio::execution::outstanding_work.tracked)};
  }
  explicit operator bool() const noexcept { return static_cast<bool>(handler); }

  asio::any_completion_handler<Sig> handler;
  asio::any_io_executor executor;
};

// Completes c with args without running it inside the caller's frame: on the thread that runs
// now, once its current handler returns (no other thread is woken for it).
template <class Sig, class... Args>
void complete_later(Completion<Sig> c, Args&&... args) {
  if (!c) return;
  auto slot = asio::get_associated_cancellation_slot(c.handler);
  if (slot.is_connected()) slot.clear();
  auto ex = c.executor;
  asio::defer(ex, [h = std::move(c.handler), ... a = std::forward<Args>(args)]() mutable {
    std::move(h)(std::move(a)...);
  });
}

// The same for a handler that runs on a strand, from code on that strand: it is queued on the
// current thread through the strand's underlying executor and enters the strand from there.
// (Deferring to the strand itself would make the strand hand its queue to another thread when
// the current handler returns, waking that thread.)
template <class Sig, class... Args>
void complete_on_strand(const asio::any_io_executor& hop, Completion<Sig> c, Args&&... args) {
  if (!c) return;
  auto slot = asio::get_associated_cancellation_slot(c.handler);
  if (slot.is_connected()) slot.clear();
  asio::defer(hop, [h = std::move(c.handler), ex = std::move(c.executor),
                    ... a = std::forward<Args>(args)]() mutable {
    asio::dispatch(ex, [h = std::move(h), ... a = std::move(a)]() mutable { std::move(h)(std::move(a)...); });
  });
}

class Parked final : public asio::execution_context::service {
 public:
  using key_type = Parked;
  static inline asio::execution_context::id id;

  explicit Parked(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  template <class Sig>
  std::uint64_t park(Completion<Sig> c) {
    auto holder = std::make_unique<Holder<Sig>>(std::move(c));
    std::lock_guard lock(mu_);
    auto key = ++next_;
    handlers_.emplace(key, std::move(holder));
    return key;
  }

  // The completion parked under key; empty when it is gone (shut down or taken).
  template <class Sig>
  Completion<Sig> take(std::uint64_t key) {
    std::unique_ptr<Base> found;
    {
      std::lock_guard lock(mu_);
      auto it = handlers_.find(key);
      if (it == handlers_.end()) return {};
      found = std::move(it->second);
      handlers_.erase(it);
    }
    return std::move(static_cast<Holder<Sig>&>(*found).completion);
  }

 private:
  struct Base {
    virtual ~Base() = default;
  };
  template <class Sig>
  struct Holder final : Base {
    explicit Holder(Completion<Sig> c) : completion(std::move(c)) {}
    Completion<Sig> completion;
  };

  void shutdown() override {
    std::unordered_map<std::uint64_t, std::unique_ptr<Base>> dead;
    {
      std::lock_guard lock(mu_);
      dead.swap(handlers_);
    }
  }

  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Base>> handlers_;
};

inline Parked& parked_of(const asio::any_io_executor& ex) {
  return asio::use_service<Parked>(asio::query(ex, asio::execution::context));
}

}  // namespace velmor_tunnel::mux::yamux::detail
