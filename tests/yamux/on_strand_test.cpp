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
#include <boost/asio/strand.hpp>

#include "velmor_tunnel/mux/yamux/detail/on_strand.hpp"

namespace asio = boost::asio;
using velmor_tunnel::mux::yamux::detail::on_strand;

namespace {

asio::awaitable<int> one_hop() {
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
  co_return 1;
}

asio::awaitable<void> one_hop_void() {
  const auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

struct Round {
  bool finished = false;  // on the caller's strand only
  asio::cancellation_signal signal;
};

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
  round->finished = true;
  ++done;
}

TEST(OnStrand, CancellationCrossingTheEndIsHarmless) {
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ctx.run(); });

  constexpr int rounds = 3000;
  std::atomic<int> done{0};
  for (int i = 0; i < rounds; ++i) {
    auto caller_strand = asio::make_strand(ctx);
    auto op_strand = asio::make_strand(ctx);
    auto round = std::make_shared<Round>();
    asio::co_spawn(caller_strand, caller(op_strand, round, i, done),
                   asio::bind_cancellation_slot(round->signal.slot(), [round](std::exception_ptr) {}));
    // Cancellation comes at a moment of its own, on the caller's strand, while the call runs.
    asio::post(caller_strand, [round] {
      if (!round->finished) round->signal.emit(asio::cancellation_type::terminal);
    });
  }
  for (int i = 0; i < 2000 && done < rounds; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(done, rounds);
  guard.reset();
  ctx.stop();
  for (auto& t : pool) t.join();
}

}  // namespace
