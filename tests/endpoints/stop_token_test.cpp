#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/run_async.hpp"
#include "velmor_tunnel/stop/stop_token.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using velmor_tunnel::CancellationToken;
using velmor_tunnel::spawn_ctrl_c;
using velmor_tunnel::testing::run_async;

namespace {

bool sigint_has_default_action() {
  struct sigaction current {};
  sigaction(SIGINT, nullptr, &current);
  return current.sa_handler == SIG_DFL;
}

void wait_until(bool (*condition)()) {
  for (int i = 0; i < 2000 && !condition(); ++i) std::this_thread::sleep_for(1ms);
}

// The first SIGINT is taken by the watcher and cancels the token; the second one, after the
// default action is back, ends the process at once.
void first_is_taken_second_kills() {
  asio::io_context ctx;
  auto work = asio::make_work_guard(ctx);
  std::thread runner([&] { ctx.run(); });
  CancellationToken stop = spawn_ctrl_c(ctx.get_executor());
  wait_until([] { return !sigint_has_default_action(); });
  if (sigint_has_default_action()) std::_Exit(3);
  std::raise(SIGINT);
  for (int i = 0; i < 2000 && !stop.is_cancelled(); ++i) std::this_thread::sleep_for(1ms);
  if (!stop.is_cancelled()) std::_Exit(4);
  wait_until(sigint_has_default_action);
  std::raise(SIGINT);
  std::_Exit(5);  // not reached
}

// The handler is in place when spawn_ctrl_c returns, before its watcher has run: a SIGINT from
// then on cancels the token instead of ending the process.
void taken_before_the_watcher_runs() {
  asio::io_context ctx;
  CancellationToken stop = spawn_ctrl_c(ctx.get_executor());
  std::raise(SIGINT);
  ctx.run();
  std::_Exit(stop.is_cancelled() ? 0 : 3);
}

}  // namespace

TEST(StopTokenDeathTest, FirstCtrlCCancelsSecondEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(first_is_taken_second_kills(), testing::KilledBySignal(SIGINT), "");
}

TEST(StopTokenDeathTest, CtrlCRightAfterTheSpawnIsTaken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(taken_before_the_watcher_runs(), testing::ExitedWithCode(0), "");
}

TEST(StopToken, HandlerThatCannotBeInstalledCancelsAtOnce) {
  CancellationToken token;
  run_async([&]() -> asio::awaitable<void> {
    // SIGKILL cannot be caught, so installing the handler fails.
    co_await velmor_tunnel::detail::watch_signal(token, SIGKILL);
  });
  EXPECT_TRUE(token.is_cancelled());
}

TEST(StopToken, CancelledByItsOwnerBeforeCtrlC) {
  run_async([]() -> asio::awaitable<void> {
    auto stop = spawn_ctrl_c(co_await asio::this_coro::executor);
    EXPECT_FALSE(stop.is_cancelled());
    stop.cancel();
    co_await stop.wait();  // completes at once
    stop.cancel();
  });
}
