#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_async.hpp"
#include "velmor_tunnel/cancellation_token.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using velmor_tunnel::CancellationToken;
using velmor_tunnel::testing::run_async;

TEST(CancellationToken, CancelWakesWaitersAndLaterWaitsCompleteAtOnce) {
  CancellationToken t;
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
  run_async([&]() -> asio::awaitable<void> { co_await copy.wait(); });
}

TEST(CancellationToken, WaitingTaskWakesOnCancelFromAnotherTask) {
  CancellationToken t;
  auto r = run_async([&]() -> asio::awaitable<int> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [t]() -> asio::awaitable<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
      co_await timer.async_wait(asio::use_awaitable);
      t.cancel();
    }, asio::detached);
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
