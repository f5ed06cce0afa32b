// The stdio bridge with pipes or a socket as its console, against the relay in miniature: how
// it ends when the relay connection goes and when the stream's remote half ends.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "endpoints/mini_relay.hpp"
#include "endpoints/test_util.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/client/run_stdio.hpp"

namespace asio = boost::asio;
using namespace endpoints_test;
using namespace std::chrono_literals;
using velmor_tunnel::client::bridge_console;
using velmor_tunnel::client::ConsoleFds;
using velmor_tunnel::testing::run_async;

namespace {

using Clock = std::chrono::steady_clock;
using Descriptor = asio::posix::stream_descriptor;

// The console as the bridge sees it, and the test's ends of it.
struct ConsoleEnds {
  ConsoleFds bridge;
  int feed = -1;  // the test writes the bridge's input here
  int drain = -1; // and reads its output here (the same socket as feed when shared)

  static ConsoleEnds pipes() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    return {{in[0], out[1]}, in[1], out[0]};
  }
  // Input and output are two descriptors of one socket, as under inetd.
  static ConsoleEnds one_socket() {
    int sp[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) throw std::runtime_error("socketpair");
    return {{sp[0], ::fcntl(sp[0], F_DUPFD_CLOEXEC, 0)}, sp[1], sp[1]};
  }
  void close_bridge_side() const {
    ::close(bridge.in);
    ::close(bridge.out);
  }
};

// The bridge running as a task of its own: its result text once it has returned.
struct Running {
  std::optional<std::string> result;
  Clock::time_point at;
};

std::shared_ptr<Running> start_bridge(asio::any_io_executor ex, yamux::Stream stream,
                                      velmor_tunnel::mux::MuxHandle mux, ConsoleFds fds) {
  auto run = std::make_shared<Running>();
  asio::co_spawn(ex, bridge_console(std::move(stream), std::move(mux), fds),
                 [run](std::exception_ptr e, velmor_tunnel::TunnelResult<void> r) {
                   run->at = Clock::now();
                   run->result = e ? "exception" : r ? "ok" : r.error().display();
                 });
  return run;
}

// Waits up to `limit` for the bridge to return; true when it has.
asio::awaitable<bool> returned_within(const Running& run, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!run.result && Clock::now() < until) co_await sleep_for(5ms);
  co_return run.result.has_value();
}

// What the bridge's output gives within `limit`, and whether its end came.
struct Drained {
  std::string bytes;
  bool eof = false;
};
asio::awaitable<Drained> drain_output(Descriptor& d, std::chrono::milliseconds limit) {
  asio::steady_timer timer(d.get_executor(), limit);
  timer.async_wait([&d](boost::system::error_code ec) {
    if (!ec) d.cancel();
  });
  Drained out;
  std::array<char, 4096> buf;
  for (;;) {
    auto [ec, n] = co_await d.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.bytes.append(buf.data(), n);
    if (ec == asio::error::eof) out.eof = true;
    if (ec) break;
  }
  timer.cancel();
  co_return out;
}

asio::awaitable<yamux::Stream> accepted_by_relay(WiredEnd& end, yamux::Stream& ours) {
  auto opened = co_await end.conn.mux.open();
  if (!opened) throw std::runtime_error("open: " + opened.error().display());
  ours = std::move(*opened);
  auto theirs = co_await end.relay.accept();
  co_return theirs;
}

struct RelayEndOutcome {
  std::string result;
  std::chrono::milliseconds after;
};

RelayEndOutcome outcome_of(const Running& run, bool returned, Clock::time_point gone) {
  const auto at = returned ? run.at : Clock::now();
  return {run.result.value_or("still running"), std::chrono::duration_cast<std::chrono::milliseconds>(at - gone)};
}

// The relay ends the connection while standard input stays open and silent; before that the
// remote end has half-closed the stream, or not.
RelayEndOutcome relay_ends(bool remote_half_closed_first) {
  return run_async([remote_half_closed_first]() -> asio::awaitable<RelayEndOutcome> {
    auto ex = co_await asio::this_coro::executor;
    auto end = co_await wire_end();
    yamux::Stream ours(nullptr);
    auto theirs = co_await accepted_by_relay(end, ours);
    const auto console = ConsoleEnds::pipes();
    Descriptor drain(ex, console.drain);
    auto run = start_bridge(ex, std::move(ours), end.conn.mux, console.bridge);
    if (remote_half_closed_first) {
      co_await put(theirs, "bye");
      (void)co_await theirs.shutdown_write();
      auto got = co_await drain_output(drain, 2s);
      if (got.bytes != "bye") throw std::runtime_error("output: " + got.bytes);
    }
    co_await end.relay.go_away();
    const auto gone = Clock::now();
    const bool returned = co_await returned_within(*run, 2s);
    ::close(console.feed);  // lets a bridge that waits for its input go on
    if (!returned) (void)co_await returned_within(*run, 2s);
    console.close_bridge_side();
    co_return outcome_of(*run, returned, gone);
  });
}

struct HalfCloseOutcome {
  Drained output;
  std::string upstream;  // what the remote end received after its half-close
  std::string result;
};

// The remote end sends a few bytes and half-closes; then the test writes to the input and ends it.
HalfCloseOutcome remote_half_closes(ConsoleEnds console) {
  return run_async([console]() -> asio::awaitable<HalfCloseOutcome> {
    auto ex = co_await asio::this_coro::executor;
    auto end = co_await wire_end();
    yamux::Stream ours(nullptr);
    auto theirs = co_await accepted_by_relay(end, ours);
    Descriptor drain(ex, console.drain);
    auto run = start_bridge(ex, std::move(ours), end.conn.mux, console.bridge);
    co_await put(theirs, "bye");
    (void)co_await theirs.shutdown_write();
    HalfCloseOutcome out;
    out.output = co_await drain_output(drain, 2s);
    const std::string more = "more input";
    (void)::write(console.feed, more.data(), more.size());
    if (console.feed == console.drain) {
      ::shutdown(console.feed, SHUT_WR);
    } else {
      ::close(console.feed);
    }
    out.upstream = co_await take_to_end(theirs);
    (void)co_await returned_within(*run, 2s);
    out.result = run->result.value_or("still running");
    console.close_bridge_side();
    co_return out;
  });
}

}  // namespace

TEST(StdioBridge, RelayEndEndsItWithTheSessionsCauseWithoutInput) {
  for (bool half_closed : {false, true}) {
    SCOPED_TRACE(half_closed ? "after the remote half-close" : "stream open");
    const auto o = relay_ends(half_closed);
    EXPECT_EQ(o.result, "io: Session shutdown");
    EXPECT_LT(o.after, 1s);
  }
}

TEST(StdioBridge, RemoteHalfCloseEndsTheOutputAndInputStillFlows) {
  struct Case {
    const char* name;
    ConsoleEnds (*make)();
  };
  for (const auto& c : {Case{"pipes", &ConsoleEnds::pipes}, Case{"one socket", &ConsoleEnds::one_socket}}) {
    SCOPED_TRACE(c.name);
    const auto o = remote_half_closes(c.make());
    EXPECT_EQ(o.output.bytes, "bye");
    EXPECT_TRUE(o.output.eof);
    EXPECT_EQ(o.upstream, "more input");
    EXPECT_EQ(o.result, "ok");
  }
}
