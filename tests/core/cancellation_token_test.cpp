/*
 * Tests CancellationToken on asio coroutines. Copies share one cancelled state. cancel() wakes
 * every pending wait(), and waits that start after cancel complete at once. A wait that loses an
 * || race leaves the token usable. Destroying an io_context frees coroutines still suspended on
 * the token without disturbing waiters in another context.
 */
#include <gtest/gtest.h>

#include <memory>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_async.hpp"
#include "velmor_tunnel/core/cancellation_token.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using velmor_tunnel::CancellationToken;
using velmor_tunnel::testing::run_async;

TEST(CancellationToken, CancelWakesWaitersAndLaterWaitsCompleteAtOnce) {
  CancellationToken t;
  // The copy shares state with t, so t.cancel() below must show up through copy.
  auto copy = t;
  EXPECT_FALSE(copy.is_cancelled());
  int woke = run_async([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 20ms);
    co_await timer.async_wait(asio::use_awaitable);
    t.cancel();
    t.cancel();  // idempotent
    co_return 1;
  } );
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(copy.is_cancelled());
  // This only returns because wait() on an already-cancelled token completes immediately.
  run_async([&]() -> asio::awaitable<void> { co_await copy.wait(); });
}

TEST(CancellationToken, WaitingTaskWakesOnCancelFromAnotherTask) {
  CancellationToken t;
  auto r = run_async([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    // The spawned task captures its own copy of t, and cancelling that copy must wake the two
    // waits below.
    asio::co_spawn(ex, [t]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
      co_await timer.async_wait(asio::use_awaitable);
      t.cancel();
    }, asio::detached);
    // Two waits on the same token at once; one cancel must wake both, or the && never finishes.
    co_await (t.wait() && t.wait());
    co_return 7;
  }, 4);
  EXPECT_EQ(r, 7);
}

TEST(CancellationToken, LosingARaceLeavesTheTokenUsable) {
  CancellationToken t;
  auto r = run_async([&]() -> asio::awaitable<std::size_t> {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex, 5ms);
    // The timer wins the race, which cancels the wait. The token itself must stay uncancelled and
    // usable for later waits.
    auto first = co_await (t.wait() || timer.async_wait(asio::use_awaitable));
    EXPECT_EQ(first.index(), 1u);
    EXPECT_FALSE(t.is_cancelled());
    t.cancel();
    asio::steady_timer late(ex, 10s);
    auto second = co_await (t.wait() || late.async_wait(asio::use_awaitable));
    co_return second.index();
  });
  EXPECT_EQ(r, 0u);
}

namespace {

// held stays in the coroutine frame until wait() returns, so a weak_ptr to it shows whether the
// frame has been destroyed.
asio::awaitable<void> wait_holding(CancellationToken t, [[maybe_unused]] std::shared_ptr<int> held) {
  co_await t.wait();
}

}  // namespace

// A context shut down while coroutines still wait on a token frees them, whether the token is
// then cancelled or dropped, and a waiter in another context is still woken.
TEST(CancellationToken, ContextShutDownDuringAWaitFreesTheWaiter) {
  for (bool cancel_after : {false, true}) {
    SCOPED_TRACE(cancel_after ? "cancelled after the shutdown" : "never cancelled");
    CancellationToken t;
    std::weak_ptr<int> gone, alive;
    asio::io_context other;
    {
      asio::io_context ctx;
      auto held = std::make_shared<int>(1);
      gone = held;
      asio::co_spawn(ctx, wait_holding(t, std::move(held)), asio::detached);
      asio::co_spawn(ctx, wait_holding(t, nullptr), asio::detached);
      // poll runs both coroutines until each is suspended in t.wait().
      ctx.poll();
      auto kept = std::make_shared<int>(2);
      alive = kept;
      asio::co_spawn(other, wait_holding(t, std::move(kept)), asio::detached);
      other.poll();
      EXPECT_FALSE(gone.expired());
    }
    // Destroying ctx destroyed its suspended frames and released held, although t was never
    // cancelled.
    EXPECT_TRUE(gone.expired());
    // The waiter in other is untouched by the shutdown of ctx.
    EXPECT_FALSE(alive.expired());
    if (cancel_after) {
      t.cancel();
      other.run();  // returns once the waiter has been woken and has finished
      EXPECT_TRUE(alive.expired());
    }
  }
}
