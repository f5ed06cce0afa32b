// on_strand: a caller's cancellation that crosses the end of its operation on the other strand
// must touch nothing that the operation's end has freed (a sanitizer build reports it).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "velmor_tunnel/detail/on_strand.hpp"

namespace asio = boost::asio;
using velmor_tunnel::detail::on_strand;

namespace {

// The operation finishes after one post through the operation's strand. That is short enough for
// the caller's cancellation to often arrive right as it ends.
asio::awaitable<int> one_hop() {
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_return 1;
}

// The same single hop, for the void overload of on_strand.
asio::awaitable<void> one_hop_void() {
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

// Shared by the caller coroutine, the completion handler and the posted cancel. finished is only
// touched on the caller's strand, so it needs no atomic.
struct Round {
  bool finished = false;  // on the caller's strand only
  asio::cancellation_signal signal;
};

// Even rounds use the value-returning overload and odd rounds the void one, so both paths meet the
// race.
asio::awaitable<void> caller(asio::any_io_executor strand, std::shared_ptr<Round> round, int i,
                             std::atomic<int>& done) {
  try {
    if (i % 2 == 0) {
      auto r = co_await on_strand(strand, one_hop());
      (void)r;
    } else {
      co_await on_strand(strand, one_hop_void());
    }
  } catch (const std::exception&) {
    // Cancelled: that is one of the outcomes.
  }
  // Once set, a cancel posted later on the same strand does nothing.
  round->finished = true;
  ++done;
}

// Four threads run ctx, so the two strands of a round really run in parallel. 3000 rounds give the
// cancellation many chances to cross the operation's end.
TEST(OnStrand, CancellationCrossingTheEndIsHarmless) {
  asio::io_context ctx;
  // The work guard keeps run() from returning on the threads while no work is queued.
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ctx.run(); });

  constexpr int rounds = 3000;
  std::atomic<int> done{0};
  for (int i = 0; i < rounds; ++i) {
    auto caller_strand = asio::make_strand(ctx);
    auto op_strand = asio::make_strand(ctx);
    auto round = std::make_shared<Round>();
    // The completion handler captures round, so the signal bound to the slot stays alive until the
    // coroutine completes.
    asio::co_spawn(caller_strand, caller(op_strand, round, i, done),
                   asio::bind_cancellation_slot(round->signal.slot(), [round](std::exception_ptr) {}));
    // Cancellation comes at a moment of its own, on the caller's strand, while the call runs.
    asio::post(caller_strand, [round] {
      if (!round->finished) round->signal.emit(asio::cancellation_type::terminal);
    });
  }
  // Waits up to 2000 × 10 ms = 20 s for every round to finish before the count is checked.
  for (int i = 0; i < 2000 && done < rounds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, rounds);
  // Releases the guard, stops and joins, so the threads end before ctx is destroyed.
  guard.reset();
  ctx.stop();
  for (auto& t : pool) t.join();
}

asio::awaitable<int> long_wait() {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::seconds(30));
  co_await t.async_wait(asio::use_awaitable);
  co_return 1;
}

// Records "completed N", "aborted", or the text of any other error, so the test can compare a
// single string.
asio::awaitable<void> cancelled_caller(asio::any_io_executor strand, std::shared_ptr<std::string> outcome) {
  try {
    auto r = co_await on_strand(strand, long_wait());
    *outcome = "completed " + std::to_string(r);
  } catch (const boost::system::system_error& e) {
    *outcome = e.code() == asio::error::operation_aborted ? "aborted" : e.what();
  }
}

// The caller's cancellation still reaches the operation and ends it.
TEST(OnStrand, CancellationReachesTheOperation) {
  // If the cancellation did not reach the operation, the 30 s timer would decide, and the
  // elapsed-time check would catch it.
  asio::io_context ctx;
  auto caller_strand = asio::make_strand(ctx);
  auto outcome = std::make_shared<std::string>();
  asio::cancellation_signal signal;
  asio::co_spawn(caller_strand, cancelled_caller(asio::make_strand(ctx), outcome),
                 asio::bind_cancellation_slot(signal.slot(), [](std::exception_ptr) {}));
  asio::steady_timer soon(caller_strand, std::chrono::milliseconds(20));
  // The handler emits whatever its error code, because this timer is never cancelled.
  soon.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  const auto start = std::chrono::steady_clock::now();
  ctx.run();
  EXPECT_EQ(*outcome, "aborted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
