// WaitList: the one wait primitive of the toolkit (the multiplexer's streams and session loops).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "velmor_tunnel/core/detail/wait_list.hpp"

namespace asio = boost::asio;
using velmor_tunnel::detail::WaitList;

namespace {

asio::awaitable<void> waiter(WaitList& list, std::vector<std::string>& log, std::string name) {
  co_await asio::this_coro::throw_if_cancelled(false);
  bool woken = co_await list.wait();
  log.push_back(name + (woken ? " woken" : " cancelled"));
}

// What happens to three waiters, and in which order, for each way of ending their waits.
TEST(WaitList, WakesAndCancelsEachWaiterOnce) {
  struct Case {
    const char* name;
    bool cancel_b_first;  // b's operation is cancelled before the wake-up
    bool cancel_b_before_it_starts;  // cancelled as it is spawned
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"wake all", false, false, {"waker returned", "a woken", "b woken", "c woken"}},
      {"one cancelled while waiting", true, false, {"b cancelled", "waker returned", "a woken", "c woken"}},
      {"one cancelled before it waits", false, true, {"b cancelled", "waker returned", "a woken", "c woken"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx(1);
    WaitList list;
    std::vector<std::string> log;
    asio::cancellation_signal b_signal;
    asio::co_spawn(ctx, waiter(list, log, "a"), asio::detached);
    asio::co_spawn(ctx, waiter(list, log, "b"), asio::bind_cancellation_slot(b_signal.slot(), asio::detached));
    asio::co_spawn(ctx, waiter(list, log, "c"), asio::detached);
    if (c.cancel_b_before_it_starts) b_signal.emit(asio::cancellation_type::terminal);
    ctx.poll();
    if (c.cancel_b_first) {
      b_signal.emit(asio::cancellation_type::terminal);
      ctx.poll();
    }
    asio::post(ctx, [&] {
      list.wake_all();
      log.push_back("waker returned");  // the woken resume after this, never inside wake_all
    });
    ctx.run();
    EXPECT_EQ(log, c.expected);
    EXPECT_TRUE(list.empty());
  }
}

// wake_all_now() resumes a waiter of this thread inside the call; one of another context
// through that context.
TEST(WaitList, WakeAllNowResumesWaitersOfThisThreadInsideTheCall) {
  asio::io_context ctx(1);
  asio::io_context other(1);
  WaitList list;
  std::vector<std::string> log;
  asio::co_spawn(ctx, waiter(list, log, "here"), asio::detached);
  asio::co_spawn(other, waiter(list, log, "there"), asio::detached);
  ctx.poll();
  other.poll();
  asio::post(ctx, [&] {
    list.wake_all_now();
    log.push_back("waker returned");
  });
  ctx.run();
  other.run();
  EXPECT_EQ(log, (std::vector<std::string>{"here woken", "waker returned", "there woken"}));
}

// A wait that begins after a wake-up waits for the next one.
TEST(WaitList, AWaitAfterTheWakeUpWaitsForTheNext) {
  asio::io_context ctx(1);
  WaitList list;
  std::vector<std::string> log;
  list.wake_all();
  asio::co_spawn(ctx, waiter(list, log, "late"), asio::detached);
  ctx.poll();
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(list.empty());
  list.wake_all();
  ctx.run();
  EXPECT_EQ(log, std::vector<std::string>{"late woken"});
}

asio::awaitable<void> hold_and_wait(WaitList& list, std::shared_ptr<int> held) {
  bool woken = co_await list.wait();
  (void)woken;
  (void)held;
}

// A context shut down during a wait destroys the waiting coroutine (and what its frame holds),
// although the list that holds the waiter lives on.
TEST(WaitList, ContextShutDownDuringAWaitFreesTheWaiter) {
  WaitList list;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  {
    asio::io_context ctx(1);
    asio::co_spawn(ctx, hold_and_wait(list, std::move(held)), asio::detached);
    ctx.poll();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
  list.wake_all();  // finds nothing left to complete
}

}  // namespace
