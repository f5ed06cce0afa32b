// A name lookup that never answers must not hold a dial past its connect limit, and its result,
// arriving after the dial has given up (or after the context is gone), is dropped safely.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "link_fixture.hpp"
#include "velmor_tunnel/dial/resolve.hpp"

namespace velmor_tunnel::testing {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// A lookup that blocks until the test opens the gate, then resolves the loopback address; as a
// system resolver gives up in the end, it fails by itself after 3 s. Everything it touches
// lives in the shared state, which it owns a share of.
class StuckLookup {
 public:
  dial::BlockingLookup lookup() const {
    return [s = state_](const std::string&, const std::string& service) {
      {
        std::unique_lock lock(s->mu);
        s->started = true;
        s->cv.notify_all();
        if (!s->cv.wait_for(lock, 3s, [&] { return s->open; })) {
          ++s->returned;
          return dial::LookupResult{boost::asio::error::host_not_found_try_again, {}};
        }
      }
      auto result = dial::system_lookup("127.0.0.1", service);
      std::lock_guard lock(s->mu);
      ++s->returned;
      s->cv.notify_all();
      return result;
    };
  }
  void open() {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    state_->cv.notify_all();
  }
  bool started() const {
    std::lock_guard lock(state_->mu);
    return state_->started;
  }
  // Waits until every lookup has returned and let go of the state; how many returned (-1: some
  // still hold it).
  int settled() const {
    if (!eventually([&] { return state_.use_count() == 1; }, 5000ms)) return -1;
    std::lock_guard lock(state_->mu);
    return state_->returned;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool open = false;
    int returned = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(Resolve, ConnectLimitCoversALookupThatNeverAnswers) {
  DevPlatform relay;
  relay.add_session("s1");
  StuckLookup stuck;
  const auto url = "ws://relay.test:" + std::to_string(relay.port()) + "/relay";
  run_async([&]() -> asio::awaitable<void> {
    {
      const dial::DialOptions options{.connect = 300ms, .hello = 300ms, .lookup = stuck.lookup()};
      const auto start = std::chrono::steady_clock::now();
      auto r = co_await dial::connect(url, Role::device, "s1", "t", options);
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_TRUE(stuck.started());
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().display(), "io: connect");
      }
      EXPECT_GE(took, 300ms);
      EXPECT_LT(took, 1500ms);
    }
    // The late answer arrives while the context runs on: nobody takes it.
    stuck.open();
    EXPECT_EQ(stuck.settled(), 1);
    // The same name answered in time connects.
    StuckLookup quick;
    quick.open();
    const dial::DialOptions options{.connect = 5000ms, .hello = 5000ms, .lookup = quick.lookup()};
    auto r = co_await dial::connect(url, Role::device, "s1", "t", options);
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    if (r) co_await r->mux.close();
  });
  EXPECT_EQ(relay_state(relay)["upgrades"].size(), 1u);
}

TEST(Resolve, ALateAnswerAfterTheContextIsGoneIsDropped) {
  StuckLookup stuck;
  run_async([&]() -> asio::awaitable<void> {
    const dial::DialOptions options{.connect = 100ms, .hello = 100ms, .lookup = stuck.lookup()};
    auto r = co_await dial::connect("ws://relay.test/relay", Role::client, "s1", "t", options);
    EXPECT_FALSE(r);
  });
  // run_async's context is destroyed; the lookup now ends on its thread.
  stuck.open();
  EXPECT_EQ(stuck.settled(), 1);

  // A context torn down while a lookup is still awaited takes the waiting handler with it.
  StuckLookup orphan;
  {
    asio::io_context ctx(1);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      dial::Resolver resolver(co_await asio::this_coro::executor, orphan.lookup());
      auto resolving = resolver.async_resolve("relay.test", "80", asio::as_tuple(asio::use_awaitable));
      auto [ec, eps] = co_await std::move(resolving);
      ADD_FAILURE() << "the lookup completed: " << ec.message();
    }, asio::detached);
    ctx.run_for(100ms);
    EXPECT_TRUE(orphan.started());
  }
  orphan.open();
  EXPECT_EQ(orphan.settled(), 1);
}

TEST(Resolve, WaitEndsAtCancellation) {
  StuckLookup stuck;
  StuckLookup quick;
  quick.open();
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // cancel(): the wait ends at once with operation_aborted.
    dial::Resolver resolver(ex, stuck.lookup());
    asio::steady_timer timer(ex, 50ms);
    timer.async_wait([&](boost::system::error_code) { resolver.cancel(); });
    auto start = std::chrono::steady_clock::now();
    auto resolving = resolver.async_resolve("relay.test", "80", asio::as_tuple(asio::use_awaitable));
    auto [ec, eps] = co_await std::move(resolving);
    EXPECT_EQ(ec, asio::error::operation_aborted);
    EXPECT_TRUE(eps.empty());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);

    // The operation's own cancellation, here by losing a race against a timer.
    asio::steady_timer limit(ex, 50ms);
    start = std::chrono::steady_clock::now();
    auto race = resolver.async_resolve("relay.test", "80", asio::as_tuple(asio::use_awaitable)) ||
                limit.async_wait(asio::use_awaitable);
    auto first = co_await std::move(race);
    EXPECT_EQ(first.index(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);

    // An answer in time is handed over as it came.
    dial::Resolver answering(ex, quick.lookup());
    auto answer = answering.async_resolve("relay.test", "8080", asio::as_tuple(asio::use_awaitable));
    auto [qec, found] = co_await std::move(answer);
    EXPECT_FALSE(qec) << qec.message();
    EXPECT_EQ(found.size(), 1u);
    if (!found.empty()) {
      EXPECT_EQ(found.begin()->endpoint(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 8080));
    }
  });
  stuck.open();
  // The second lookup may not have begun before its wait was cancelled; then it is not made.
  const int ran = stuck.settled();
  EXPECT_TRUE(ran == 1 || ran == 2) << ran;
  EXPECT_EQ(quick.settled(), 1);
}

}  // namespace
}  // namespace velmor_tunnel::testing
