// Faults seen from both ends of a relay session: unanswered keep-alive pings, the relay's GoAway
// while data moves, and the device end's limit on the streams the relay opens.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nlohmann/json.hpp>

#include "endpoints/mini_relay.hpp"
#include "endpoints/test_util.hpp"
#include "support/devplatform.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/client/local_proxy.hpp"
#include "velmor_tunnel/core/clock.hpp"
#include "velmor_tunnel/device/device_session.hpp"
#include "velmor_tunnel/mux/mux_handle.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"

namespace asio = boost::asio;
namespace msg = velmor_tunnel::proto::msg;
using namespace endpoints_test;
using namespace std::chrono_literals;
using asio::ip::tcp;
using velmor_tunnel::CancellationToken;
using velmor_tunnel::client::RelayClient;
using velmor_tunnel::device::SessionInfo;
using velmor_tunnel::device::SessionStats;
using velmor_tunnel::testing::capture_sink;
using velmor_tunnel::testing::DevPlatform;
using velmor_tunnel::testing::run_async;

namespace {

// Dial options with short keep-alive and GoAway waits.
velmor_tunnel::dial::DialOptions quick_mux() {
  velmor_tunnel::dial::DialOptions o;
  // An answer limit well above the interval: an end whose pings are answered stays up on a
  // loaded machine.
  o.mux.keep_alive_interval = 100ms;
  o.mux.ping_answer_limit = 1000ms;
  o.mux.go_away_wait = 300ms;
  return o;
}

// An echo target on loopback that counts its open connections.
struct Target {
  std::shared_ptr<std::atomic<int>> live = std::make_shared<std::atomic<int>>(0);
  std::uint16_t port = 0;
};

asio::awaitable<void> echo_connection(tcp::socket s, std::shared_ptr<std::atomic<int>> live) {
  std::array<char, 16384> buf;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec || n == 0) break;
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
    (void)w;
    if (wec) break;
  }
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_send, ignored);
  s.close(ignored);
  --*live;
}

asio::awaitable<void> echo_accept(tcp::acceptor a, std::shared_ptr<std::atomic<int>> live) {
  for (;;) {
    auto [ec, s] = co_await a.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    ++*live;
    asio::co_spawn(a.get_executor(), echo_connection(std::move(s), live), asio::detached);
  }
}

asio::awaitable<Target> start_target() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor a(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Target t;
  t.port = a.local_endpoint().port();
  asio::co_spawn(ex, echo_accept(std::move(a), t.live), asio::detached);
  co_return t;
}

SessionInfo pinned_to(std::uint16_t port) {
  return SessionInfo{"s1", "127.0.0.1", port, msg::Protocol::tcp, velmor_tunnel::unix_now_secs() + 3600, "a", "t", "r1"};
}

// Polls cond every 10 ms for up to limit.
template <class F>
asio::awaitable<bool> eventually(F cond, std::chrono::milliseconds limit = 20000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleep_for(10ms);
  }
  co_return true;
}

struct DeviceRun {
  std::atomic<bool> done{false};
  std::string result;
  SessionStats stats;
};

asio::awaitable<void> serve_device(velmor_tunnel::dial::RelayConnection conn, SessionInfo info,
                                   CancellationToken stop, std::shared_ptr<DeviceRun> run) {
  auto r = co_await velmor_tunnel::device::serve_device_session(std::move(conn), info, stop, run->stats);
  run->result = r ? "ok" : r.error().display();
  run->done = true;
}

// The device end of session s1 of the development relay, served in the background.
asio::awaitable<std::shared_ptr<DeviceRun>> start_device(const DevPlatform& relay, SessionInfo info,
                                                         CancellationToken stop,
                                                         velmor_tunnel::dial::DialOptions options = {}) {
  auto conn = co_await velmor_tunnel::dial::connect(relay.ws_url(), msg::Role::device, "s1", "device-token",
                                                    std::move(options));
  if (!conn) throw std::runtime_error("device dial: " + conn.error().display());
  auto run = std::make_shared<DeviceRun>();
  asio::co_spawn(co_await asio::this_coro::executor, serve_device(std::move(*conn), std::move(info), stop, run),
                 asio::detached);
  co_return run;
}

// How the device session loop reports its session's end: the control read fails with it, and
// that event comes first, unless the loop saw the ended multiplexer before the read did.
bool device_saw_session_end(const std::string& result) {
  return result == "io: mux closed" || result == "protocol: io: Session shutdown";
}

std::vector<std::string> mux_errors() {
  std::vector<std::string> out;
  for (const auto& e : capture_sink().events()) {
    if (e.target == "velmor_tunnel::mux") out.push_back(velmor_tunnel::testing::to_line(e));
  }
  return out;
}

}  // namespace

// The relay stops answering pings: each end's session ends by the keep-alive rule, the proxy
// loop reports the dropped relay connection and the device loop its ended multiplexer.
TEST(Faults, UnansweredPingsEndBothEnds) {
  DevPlatform relay({.args = {"--session", "s1"}});
  capture_sink().clear();
  struct Seen {
    std::string proxy, device;
  };
  auto seen = run_async([&]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto target = co_await start_target();
    CancellationToken device_stop;
    auto device = co_await start_device(relay, pinned_to(target.port), device_stop, quick_mux());

    // Only the client's connection, made after this, goes unanswered.
    relay.set_behaviour(R"({"mute_pings":true})");
    auto client = co_await velmor_tunnel::client::connect_relay(relay.ws_url(), "s1", "user-token", "127.0.0.1",
                                                                target.port, msg::Protocol::tcp,
                                                                velmor_tunnel::client::ConnectRetry{}, quick_mux());
    if (!client) throw std::runtime_error("client: " + client.error().display());
    tcp::acceptor listener(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    CancellationToken never;
    auto r = co_await velmor_tunnel::client::run_local_proxy(std::move(listener), *client, never);
    Seen out;
    out.proxy = r ? "ok" : r.error().display();
    EXPECT_FALSE(device->done.load()) << "the device end answered its pings and stays up";

    relay.command("s1", "device", "faults", R"({"mute_pings":true})");
    auto cond1 = [&] { return device->done.load(); };
    const bool ok1 = co_await eventually(cond1);
    EXPECT_TRUE(ok1);
    out.device = device->result;
    co_return out;
  });
  EXPECT_EQ(seen.proxy, "session closed by relay: relay connection dropped");
  EXPECT_TRUE(device_saw_session_end(seen.device)) << seen.device;
  EXPECT_EQ(mux_errors(), (std::vector<std::string>(2, "DEBUG velmor_tunnel::mux: yamux session error: keepalive timeout")));
  auto state = nlohmann::json::parse(relay.state());
  EXPECT_GE(state["connections"][1]["pings"].get<int>(), 1);
}

namespace {

// One forwarded stream moving a known byte pattern each way until the session goes.
struct Transfer {
  std::size_t sent = 0;
  std::string received;                       // read once read_done is set
  std::atomic<std::size_t> received_bytes{0};  // watched while the transfer runs
  std::atomic<bool> write_done{false}, read_done{false};
  std::string write_end, read_end;
};

char pattern(std::size_t i, int stream) { return static_cast<char>((i * 7 + static_cast<std::size_t>(stream)) % 251); }

asio::awaitable<void> write_pattern(std::shared_ptr<velmor_tunnel::mux::MuxStream> s, int stream,
                                    std::size_t total, std::shared_ptr<Transfer> t) {
  std::vector<char> chunk(65536);
  while (t->sent < total) {
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = pattern(t->sent + i, stream);
    auto w = co_await velmor_tunnel::write_all(*s, std::as_bytes(std::span<const char>(chunk)));
    if (!w) {
      t->write_end = w.error().display();
      break;
    }
    t->sent += chunk.size();
  }
  if (t->write_end.empty()) (void)co_await s->shutdown_write();
  t->write_done = true;
}

asio::awaitable<void> read_pattern(std::shared_ptr<velmor_tunnel::mux::MuxStream> s, std::shared_ptr<Transfer> t) {
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto n = co_await s->read_some(buf);
    if (!n) {
      t->read_end = n.error().display();
      break;
    }
    if (*n == 0) {
      t->read_end = "eof";
      break;
    }
    t->received.append(reinterpret_cast<const char*>(buf.data()), *n);
    t->received_bytes += *n;
  }
  t->read_done = true;
}

struct GoAwayOutcome {
  std::string client_open_after;  // an open_remote_stream after the GoAway
  std::string device_result;
  bool client_closed = false;
  int target_connections_left = -1;
  std::vector<std::shared_ptr<Transfer>> transfers;
};

// Eight echoed streams of 8 MiB each through the development relay; once data moves, the relay
// sends GoAway to one end.
GoAwayOutcome go_away_under_load(const std::string& end) {
  DevPlatform relay({.args = {"--session", "s1"}});
  return run_async([&]() -> asio::awaitable<GoAwayOutcome> {
    auto ex = co_await asio::this_coro::executor;
    auto target = co_await start_target();
    CancellationToken device_stop;
    auto device = co_await start_device(relay, pinned_to(target.port), device_stop);
    auto client = co_await velmor_tunnel::client::connect_relay(relay.ws_url(), "s1", "user-token", "127.0.0.1",
                                                                target.port, msg::Protocol::tcp);
    if (!client) throw std::runtime_error("client: " + client.error().display());

    GoAwayOutcome out;
    constexpr std::size_t total = 8 << 20;
    for (int i = 0; i < 8; ++i) {
      auto s = co_await velmor_tunnel::client::open_remote_stream(*client);
      if (!s) throw std::runtime_error("open: " + s.error().display());
      auto shared = std::make_shared<velmor_tunnel::mux::MuxStream>(std::move(*s));
      auto t = std::make_shared<Transfer>();
      out.transfers.push_back(t);
      asio::co_spawn(ex, write_pattern(shared, i, total, t), asio::detached);
      asio::co_spawn(ex, read_pattern(shared, t), asio::detached);
    }
    auto cond6 = [&] {
      for (auto& t : out.transfers) {
        if (t->received_bytes.load() < 65536) return false;
      }
      return true;
    };
    const bool ok6 = co_await eventually(cond6);
    EXPECT_TRUE(ok6);
    relay.command("s1", end, "goaway");

    // Every stream ends, one way or the other.
    auto cond7 = [&] {
      for (auto& t : out.transfers) {
        if (!t->write_done || !t->read_done) return false;
      }
      return true;
    };
    const bool ok7 = co_await eventually(cond7);
    EXPECT_TRUE(ok7);
    if (end == "client") {
      co_await client->mux.closed();
      out.client_closed = true;
      auto again = co_await velmor_tunnel::client::open_remote_stream(*client);
      out.client_open_after = again ? "opened" : again.error().display();
      device_stop.cancel();
    }
    auto cond2 = [&] { return device->done.load(); };
    const bool ok2 = co_await eventually(cond2);
    EXPECT_TRUE(ok2);
    out.device_result = device->result;
    auto cond3 = [&] { return target.live->load() == 0; };
    const bool ok3 = co_await eventually(cond3);
    EXPECT_TRUE(ok3);
    out.target_connections_left = target.live->load();
    if (end == "device") {
      out.client_closed = client->mux.closed_token().is_cancelled();
      co_await client->close();
    }
    co_return out;
  });
}

}  // namespace

// The relay's GoAway ends that end's session at once (it answers with its own GoAway), so the
// streams in flight end there too: what arrived before is delivered intact and in order, no
// stream hangs, new opens fail with "Session shutdown", and the target's connections close.
TEST(Faults, GoAwayWhileStreamsMoveData) {
  for (const std::string end : {"client", "device"}) {
    SCOPED_TRACE("GoAway to the " + end);
    auto o = go_away_under_load(end);
    ASSERT_EQ(o.transfers.size(), 8u);
    for (std::size_t i = 0; i < o.transfers.size(); ++i) {
      const auto& t = *o.transfers[i];
      EXPECT_LE(t.received.size(), t.sent + 65536);
      std::size_t bad = t.received.size();
      for (std::size_t k = 0; k < t.received.size(); ++k) {
        if (t.received[k] != pattern(k, static_cast<int>(i))) {
          bad = k;
          break;
        }
      }
      EXPECT_EQ(bad, t.received.size()) << "stream " << i << " corrupted at byte " << bad;
      EXPECT_FALSE(t.read_end.empty());
    }
    EXPECT_EQ(o.target_connections_left, 0);
    if (end == "client") {
      EXPECT_TRUE(o.client_closed);
      EXPECT_EQ(o.client_open_after, "mux: Session shutdown");
      EXPECT_EQ(o.device_result, "ok");  // stopped afterwards; the device end never noticed
    } else {
      EXPECT_TRUE(device_saw_session_end(o.device_result)) << o.device_result;
      EXPECT_FALSE(o.client_closed);  // the client's connection outlives the device's
    }
  }
}

namespace {

msg::Open open_for(std::uint16_t port) {
  msg::Open o;
  o.target_host = "127.0.0.1";
  o.target_port = port;
  o.protocol = msg::Protocol::tcp;
  return o;
}

// Opens a stream from the relay toward the device and runs the Open/OpenAck handshake: "ok",
// or what went wrong.
asio::awaitable<std::string> relay_opens(WiredEnd& end, std::uint16_t port, std::vector<yamux::Stream>& kept) {
  auto s = co_await end.relay.open();
  const auto request = open_for(port);
  auto w = co_await msg::write_msg(s, request);
  if (!w) co_return "write: " + w.error().display();
  auto ack = co_await msg::read_msg<msg::OpenAck>(s);
  if (!ack) co_return ack.error().display();
  kept.push_back(std::move(s));
  co_return ack->ok ? "ok" : ack->reason.value_or("refused");
}

asio::awaitable<std::string> echo_once(yamux::Stream& s, const std::string& text) {
  co_await put(s, text);
  std::string got(text.size(), '\0');
  auto r = co_await velmor_tunnel::read_exact(s, std::as_writable_bytes(std::span(got)));
  co_return r ? got : r.error().display();
}

}  // namespace

// The device end's session refuses (resets) a stream the relay opens while 64 of its streams are
// open, the control stream included, so 63 forwarded streams fit; more than a queue's worth
// (16) arrive at once. The open ones keep working, and closing some makes room again.
TEST(Faults, DeviceEndResetsRelayStreamsPastItsLimit) {
  struct Seen {
    std::vector<std::string> first_answers, refill, extra;
    std::string early_echo, late_echo;
    std::uint64_t opened = 0;
    int target_left = -1;
  };
  auto seen = run_async([]() -> asio::awaitable<Seen> {
    auto ex = co_await asio::this_coro::executor;
    auto target = co_await start_target();
    auto end = co_await wire_end();
    CancellationToken stop;
    auto device = std::make_shared<DeviceRun>();
    asio::co_spawn(ex, serve_device(std::move(end.conn), pinned_to(target.port), stop, device), asio::detached);

    Seen out;
    std::vector<yamux::Stream> kept;
    // The opens go out back to back; a stream past the limit may be reset before its Open is
    // even written.
    std::vector<std::pair<yamux::Stream, std::string>> opened;
    const auto request = open_for(target.port);
    for (int i = 0; i < 70; ++i) {
      auto s = co_await end.relay.open();
      auto w = co_await msg::write_msg(s, request);
      opened.emplace_back(std::move(s), w ? "" : w.error().display());
    }
    for (auto& [s, write_error] : opened) {
      if (!write_error.empty()) {
        out.first_answers.push_back(write_error);
        continue;
      }
      auto ack = co_await msg::read_msg<msg::OpenAck>(s);
      out.first_answers.push_back(!ack ? ack.error().display() : ack->ok ? "ok" : ack->reason.value_or("refused"));
      if (ack && ack->ok) kept.push_back(std::move(s));
    }
    opened.clear();
    const std::string still_here = "still here";
    out.early_echo = co_await echo_once(kept.front(), still_here);

    // Close five: both sides half-close, the target's echo ends.
    for (int i = 0; i < 5; ++i) {
      auto s = std::move(kept.back());
      kept.pop_back();
      (void)co_await s.shutdown_write();
      auto rest = co_await take_to_end(s);
      EXPECT_EQ(rest, "");
    }
    // The device drops its side as its handler ends; then the slots are free again.
    for (int i = 0; i < 5; ++i) {
      std::string answer;
      for (int attempt = 0; attempt < 2000; ++attempt) {
        answer = co_await relay_opens(end, target.port, kept);
        if (answer == "ok") break;
        co_await sleep_for(10ms);
      }
      out.refill.push_back(answer);
    }
    auto extra = co_await relay_opens(end, target.port, kept);
    out.extra.push_back(extra);
    const std::string new_one = "new one";
    out.late_echo = co_await echo_once(kept.back(), new_one);

    stop.cancel();
    auto cond4 = [&] { return device->done.load(); };
    const bool ok4 = co_await eventually(cond4);
    EXPECT_TRUE(ok4);
    out.opened = device->stats.streams_opened;
    kept.clear();
    auto cond5 = [&] { return target.live->load() == 0; };
    const bool ok5 = co_await eventually(cond5);
    EXPECT_TRUE(ok5);
    out.target_left = target.live->load();
    co_return out;
  });
  std::vector<std::string> expected(63, "ok");
  expected.resize(70, "io: stream reset");
  EXPECT_EQ(seen.first_answers, expected) << ::testing::PrintToString(seen.first_answers);
  EXPECT_EQ(seen.early_echo, "still here");
  EXPECT_EQ(seen.refill, std::vector<std::string>(5, "ok")) << ::testing::PrintToString(seen.refill);
  EXPECT_EQ(seen.extra, std::vector<std::string>{"io: stream reset"}) << ::testing::PrintToString(seen.extra);
  EXPECT_EQ(seen.late_echo, "new one");
  // Reset streams never reach the session loop: 63 + 5 were handed over.
  EXPECT_EQ(seen.opened, 68u);
  EXPECT_EQ(seen.target_left, 0);
}
