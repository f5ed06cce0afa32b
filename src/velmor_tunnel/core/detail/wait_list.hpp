#pragma once
// Coroutines of one thread waiting for a change that other code on the same thread makes (data
// arrived, room freed up, a session ended). Asio's channels carry values and drop what they
// hold when closed; these waits carry nothing and their owners re-check their own state after
// every wake-up, so a lost race or a cancellation loses nothing.
//
// Waiting handlers are kept in a service of the execution context: when the context shuts down
// with waits still pending, their handlers (and the coroutine frames they own) are destroyed
// there, as Asio's own services do, instead of leaking in a cycle with the object they wait on.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

  // The shelf goes with the context; a key on a gone shelf has nothing left to complete.
  std::weak_ptr<Shelf> shelf() const { return shelf_; }

 private:
  void shutdown() override { shelf_->clear(); }

  std::shared_ptr<Shelf> shelf_ = std::make_shared<Shelf>();
};

// Where a handler is parked: once the context has shut down, the handler is gone with it and
// take() finds nothing.
class ParkedRef {
 public:
  ParkedRef() = default;

  // Parks c in the context of its executor.
  template <class Sig>
  static ParkedRef park(Completion<Sig> c) {
    auto& parked = asio::use_service<Parked>(asio::query(c.executor, asio::execution::context));
    ParkedRef ref;
    ref.shelf_ = parked.shelf();
    ref.key_ = ref.shelf_.lock()->park(std::move(c));
    return ref;
  }

  // The parked completion; empty when it is gone (shut down or taken).
  template <class Sig>
  Completion<Sig> take() const {
    auto shelf = shelf_.lock();
    if (!shelf) return {};
    return shelf->template take<Sig>(key_);
  }

  std::uint64_t key() const noexcept { return key_; }

 private:
  std::weak_ptr<Shelf> shelf_;
  std::uint64_t key_ = 0;
};

// True once the current operation has been cancelled (per-operation cancellation or a stop).
inline asio::awaitable<bool> is_cancelled() {
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() != asio::cancellation_type::none;
}

// The waiters of one condition. Every call, and every cancellation of a wait, comes from the
// thread that runs the waiters' executor. After wake_all() a woken waiter resumes once the code
// that woke it has returned to the event loop; after wake_all_now() it resumes inside the call,
// which saves a round through the event loop (and its poll) on a data path.
class WaitList {
 public:
  using Signature = void(boost::system::error_code);

  WaitList() : s_(std::make_shared<State>()) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  // Waits for the next wake_all(); false when the waiting operation was cancelled instead
  // (also when it was cancelled before it began). Callers switch off throw_if_cancelled so that
  // a cancellation comes back as false.
  asio::awaitable<bool> wait() {
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto init = [s = s_](auto handler) { s->add(std::move(handler)); };
    auto [ec] = co_await asio::async_initiate<decltype(token), Signature>(init, token);
    co_return !ec;
  }

  void wake_all() {
    if (s_->waiters.empty()) return;
    auto waiters = std::move(s_->waiters);
    s_->waiters.clear();
    for (auto& w : waiters) complete(w, boost::system::error_code{});
  }

  // The waker must be ready for whatever the waiters then do, inside this call.
  void wake_all_now() {
    if (s_->waiters.empty()) return;
    auto waiters = std::move(s_->waiters);
    s_->waiters.clear();
    for (auto& w : waiters) {
      auto c = w.take<Signature>();
      if (!c) continue;
      auto slot = asio::get_associated_cancellation_slot(c.handler);
      if (slot.is_connected()) slot.clear();
      auto ex = c.executor;
      asio::dispatch(ex, [h = std::move(c.handler)]() mutable { std::move(h)(boost::system::error_code{}); });
    }
  }

  bool empty() const noexcept { return s_->waiters.empty(); }

 private:
  // The slot's handler is cleared first: it must not outlive the wait it cancels.
  static void complete(const ParkedRef& w, boost::system::error_code ec) {
    auto c = w.take<Signature>();
    if (!c) return;
    auto slot = asio::get_associated_cancellation_slot(c.handler);
    if (slot.is_connected()) slot.clear();
    auto ex = c.executor;
    asio::defer(ex, [h = std::move(c.handler), ec]() mutable { std::move(h)(ec); });
  }

  struct State : std::enable_shared_from_this<State> {
    std::vector<ParkedRef> waiters;

    template <class Handler>
    void add(Handler&& handler) {
      asio::any_io_executor fallback = asio::get_associated_executor(handler);
      auto c = Completion<Signature>::make(std::move(handler), fallback);
      // The type-erased handler has a cancellation slot of its own (chained to the original).
      auto slot = asio::get_associated_cancellation_slot(c.handler);
      auto ref = ParkedRef::park(std::move(c));
      waiters.push_back(ref);
      if (slot.is_connected()) slot.template emplace<Cancel>(Cancel{this->weak_from_this(), ref.key()});
    }

    void cancel(std::uint64_t key) {
      auto it = std::find_if(waiters.begin(), waiters.end(), [key](const ParkedRef& w) { return w.key() == key; });
      if (it == waiters.end()) return;
      auto w = std::move(*it);
      waiters.erase(it);
      complete(w, asio::error::operation_aborted);
    }
  };

  struct Cancel {
    std::weak_ptr<State> s;
    std::uint64_t key;
    void operator()(asio::cancellation_type) {
      if (auto st = s.lock()) st->cancel(key);
    }
  };

  std::shared_ptr<State> s_;
};

}  // namespace velmor_tunnel::detail
