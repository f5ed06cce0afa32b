#include "velmor_tunnel/dial/resolve.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

namespace asio = boost::asio;
using boost::system::error_code;

namespace velmor_tunnel::dial {

namespace detail {

// One resolve in flight, shared by the caller's thread and the lookup thread. Whoever takes the
// handler first completes it (or, at the context's shutdown, destroys it); the others find it
// gone and touch nothing of the caller's context.
struct PendingLookup {
  std::mutex mu;
  std::optional<Resolver::Handler> handler;
  asio::any_io_executor ex;    // where the handler runs; not counted as work
  asio::any_io_executor work;  // the same, counted as work while the handler waits

  struct Waiter {
    Resolver::Handler handler;
    asio::any_io_executor work;
  };
  // Under mu.
  std::optional<Waiter> take() {
    if (!handler) return std::nullopt;
    Waiter w{std::move(*handler), std::move(work)};
    handler.reset();
    return w;
  }
  bool waiting() {
    std::lock_guard lock(mu);
    return handler.has_value();
  }
};

}  // namespace detail

namespace {

using detail::PendingLookup;

// Never destroyed: a lookup still running at exit must not hold the exit up, as the joining
// of a context's own resolver thread does.
asio::thread_pool& lookup_threads() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

// The lookups a context waits for. Its shutdown runs before the context is torn down and takes
// their handlers, as Asio does with its own operations, so that a lookup ending later finds
// nobody to post to.
class PendingLookups final : public asio::execution_context::service {
 public:
  using key_type = PendingLookups;
  static inline asio::execution_context::id id;  // NOLINT: Asio's service identity
  explicit PendingLookups(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<PendingLookup>& p) {
    std::lock_guard lock(mu_);
    std::erase_if(pending_, [](const std::weak_ptr<PendingLookup>& w) { return w.expired(); });
    pending_.push_back(p);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<PendingLookup>> all;
    {
      std::lock_guard lock(mu_);
      all.swap(pending_);
    }
    for (const auto& w : all) {
      auto p = w.lock();
      if (!p) continue;
      std::optional<PendingLookup::Waiter> waiter;
      {
        std::lock_guard lock(p->mu);
        waiter = p->take();
      }
      // Destroyed here, outside the lock: the handler may own the Resolver.
    }
  }

  std::mutex mu_;
  std::vector<std::weak_ptr<PendingLookup>> pending_;
};

void complete(Resolver::Handler handler, error_code ec, Endpoints endpoints) {
  asio::get_associated_cancellation_slot(handler).clear();
  std::move(handler)(ec, std::move(endpoints));
}

// The lookup thread posts while holding the lookup's lock and is still inside post() (waking
// the caller's thread) when the completion may already run. The completion, or its destruction
// at the context's shutdown, first passes that lock, so the context outlives the post.
class PostFence {
 public:
  explicit PostFence(std::shared_ptr<PendingLookup> p) : p_(std::move(p)) {}
  PostFence(PostFence&&) noexcept = default;
  PostFence& operator=(PostFence&&) = delete;
  ~PostFence() { pass(); }
  void pass() {
    if (auto p = std::move(p_)) std::lock_guard lock(p->mu);
  }

 private:
  std::shared_ptr<PendingLookup> p_;
};

// On the lookup thread: the result goes to a handler still waiting; with none it is dropped.
void deliver(const std::shared_ptr<PendingLookup>& p, LookupResult result) {
  std::lock_guard lock(p->mu);
  auto waiter = p->take();
  if (!waiter) return;
  asio::post(p->ex, [waiter = std::move(*waiter), result = std::move(result), fence = PostFence(p)]() mutable {
    fence.pass();
    complete(std::move(waiter.handler), result.first, std::move(result.second));
  });
}

// On the caller's thread: the wait ends now; the lookup's result will find nobody.
void finish_early(const std::shared_ptr<PendingLookup>& p, error_code ec) {
  std::optional<PendingLookup::Waiter> waiter;
  {
    std::lock_guard lock(p->mu);
    waiter = p->take();
  }
  if (!waiter) return;
  auto ex = p->ex;
  asio::post(ex, [waiter = std::move(*waiter), ec]() mutable { complete(std::move(waiter.handler), ec, {}); });
}

}  // namespace

LookupResult system_lookup(const std::string& host, const std::string& service) {
  // Asio's synchronous resolver needs a context, which it never runs.
  static auto* ctx = new asio::io_context;
  asio::ip::tcp::resolver resolver(*ctx);
  error_code ec;
  auto endpoints = resolver.resolve(host, service, ec);
  return {ec, std::move(endpoints)};
}

Resolver::Resolver(asio::any_io_executor ex, BlockingLookup lookup)
    : ex_(std::move(ex)), lookup_(lookup ? std::move(lookup) : BlockingLookup(system_lookup)) {}

Resolver::~Resolver() { cancel(); }

void Resolver::cancel() {
  auto pending = std::move(pending_);
  pending_.clear();
  for (const auto& w : pending) {
    if (auto p = w.lock()) finish_early(p, asio::error::operation_aborted);
  }
}

void Resolver::start(Handler handler, std::string host, std::string service) {
  auto p = std::make_shared<PendingLookup>();
  p->ex = asio::prefer(ex_, asio::execution::outstanding_work.untracked);
  p->work = asio::prefer(ex_, asio::execution::outstanding_work.tracked);
  auto slot = asio::get_associated_cancellation_slot(handler);
  if (slot.is_connected()) {
    slot.assign([w = std::weak_ptr<PendingLookup>(p)](asio::cancellation_type) {
      if (auto p = w.lock()) finish_early(p, asio::error::operation_aborted);
    });
  }
  p->handler.emplace(std::move(handler));
  asio::use_service<PendingLookups>(asio::query(ex_, asio::execution::context)).add(p);
  std::erase_if(pending_, [](const std::weak_ptr<PendingLookup>& w) { return w.expired(); });
  pending_.push_back(p);
  asio::post(lookup_threads(), [p, lookup = lookup_, host = std::move(host), service = std::move(service)] {
    // A lookup whose caller stopped waiting before it began is not made at all.
    if (!p->waiting()) return;
    deliver(p, lookup(host, service));
  });
}

}  // namespace velmor_tunnel::dial
