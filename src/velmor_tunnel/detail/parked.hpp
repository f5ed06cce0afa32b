#pragma once
// Completion handlers of operations that wait, and how they complete.
//
// Waiting handlers are kept in a service of the execution context: when the context shuts
// down with operations still waiting, their handlers (and the coroutine frames they own) are
// destroyed there, as Asio's own services do, instead of leaking with the object they wait on.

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
#include <boost/asio/post.hpp>

namespace velmor_tunnel::detail {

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

// Completes c with args through its executor, from any thread. The cancellation slot is left
// alone: a slot may only be touched on its operation's thread, so the handler assigned to it
// must find nothing left to do once the operation has completed.
template <class Sig, class... Args>
void post_completion(Completion<Sig> c, Args&&... args) {
  if (!c) return;
  auto ex = c.executor;
  asio::post(ex, [h = std::move(c.handler), ... a = std::forward<Args>(args)]() mutable {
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

// The handlers parked in one execution context, each under a key unique within it.
class Shelf {
 public:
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

  // Destroys every parked handler, outside the lock: a coroutine frame going away may park,
  // take or wake other handlers on its way.
  void clear() {
    std::unordered_map<std::uint64_t, std::unique_ptr<Base>> dead;
    {
      std::lock_guard lock(mu_);
      dead.swap(handlers_);
    }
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

  std::mutex mu_;
  std::uint64_t next_ = 0;
  std::unordered_map<std::uint64_t, std::unique_ptr<Base>> handlers_;
};

class Parked final : public asio::execution_context::service {
 public:
  using key_type = Parked;
  static inline asio::execution_context::id id;

  explicit Parked(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  template <class Sig>
  std::uint64_t park(Completion<Sig> c) {
    return shelf_->park(std::move(c));
  }

  template <class Sig>
  Completion<Sig> take(std::uint64_t key) {
    return shelf_->template take<Sig>(key);
  }

  // For keys held by objects that may outlive the context (a cancellation token): the shelf
  // goes with the context, and a key on a gone shelf has nothing left to complete.
  std::weak_ptr<Shelf> shelf() const { return shelf_; }

 private:
  void shutdown() override { shelf_->clear(); }

  std::shared_ptr<Shelf> shelf_ = std::make_shared<Shelf>();
};

inline Parked& parked_of(const asio::any_io_executor& ex) {
  return asio::use_service<Parked>(asio::query(ex, asio::execution::context));
}

// Where a handler is parked, for waits kept in state that is shared between threads and may
// outlive the context (a cancellation token, a queue): once the context has shut down, the
// handler is gone with it and take() finds nothing.
class ParkedRef {
 public:
  ParkedRef() = default;

  // Parks c in the context of its executor.
  template <class Sig>
  static ParkedRef park(Completion<Sig> c) {
    Parked& parked = parked_of(c.executor);
    ParkedRef ref;
    ref.shelf_ = parked.shelf();
    ref.key_ = parked.park(std::move(c));
    return ref;
  }

  // The parked completion; empty when it is gone (shut down or taken).
  template <class Sig>
  Completion<Sig> take() const {
    auto shelf = shelf_.lock();
    if (!shelf) return {};
    return shelf->template take<Sig>(key_);
  }

 private:
  std::weak_ptr<Shelf> shelf_;
  std::uint64_t key_ = 0;
};

}  // namespace velmor_tunnel::detail
