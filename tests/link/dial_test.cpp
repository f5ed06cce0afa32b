#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "link_fixture.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"
#include "velmor_tunnel/tls/client_context.hpp"

namespace velmor_tunnel::testing {
namespace {

TEST(Dial, DeviceAndClientJoinASessionAndPassBytes) {
  DevPlatform relay;
  relay.add_session("s1");
  run_async([&]() -> boost::asio::awaitable<void> {
    auto device = co_await dial::connect(relay.ws_url(), Role::device, "s1", "dev-token");
    EXPECT_TRUE(device) << (device ? "" : device.error().display());
    if (!device) co_return;
    EXPECT_EQ(device->control_stream.id(), 1u);
    EXPECT_TRUE(device->ack.ok);
    auto client = co_await dial::connect(relay.ws_url(), Role::client, "s1", "client-token");
    EXPECT_TRUE(client) << (client ? "" : client.error().display());
    if (!client) co_return;
    EXPECT_EQ(client->control_stream.id(), 1u);

    auto up = co_await client->mux.open();
    EXPECT_TRUE(up);
    if (!up) co_return;
    EXPECT_EQ(up->id(), 3u);
    const std::string text = "hello device";
    EXPECT_TRUE(co_await write_all(*up, std::as_bytes(std::span(text))));
    EXPECT_TRUE(co_await up->shutdown_write());

    auto down = co_await device->inbound.receive();
    EXPECT_TRUE(down);
    if (!down) co_return;
    std::string got(text.size(), '\0');
    EXPECT_TRUE(co_await read_exact(*down, std::as_writable_bytes(std::span(got))));
    EXPECT_EQ(got, text);
    std::byte extra[1];
    auto end = co_await down->read_some(extra);  // the client's half-close passed through
    EXPECT_TRUE(end && *end == 0);

    const std::string answer = "hello client";
    EXPECT_TRUE(co_await write_all(*down, std::as_bytes(std::span(answer))));
    EXPECT_TRUE(co_await down->shutdown_write());
    std::string back(answer.size(), '\0');
    EXPECT_TRUE(co_await read_exact(*up, std::as_writable_bytes(std::span(back))));
    EXPECT_EQ(back, answer);

    auto next = co_await client->mux.open();
    EXPECT_TRUE(next && next->id() == 5u);
    co_await client->mux.close();
    co_await device->mux.close();
  });
  auto hellos = relay_state(relay)["hellos"];
  ASSERT_EQ(hellos.size(), 2u);
  EXPECT_EQ(hellos[0], (nlohmann::json{{"connection", 1}, {"version", 1}, {"role", "device"},
                                       {"session_id", "s1"}, {"token", "dev-token"}}));
  EXPECT_EQ(hellos[1]["role"], "client");
  EXPECT_EQ(hellos[1]["token"], "client-token");
}

// Dials once and returns the error's display text, or "ok".
std::string dial_outcome(const std::string& url, Role role, const std::string& session,
                         const dial::DialOptions& options = {}) {
  return run_async([&]() -> boost::asio::awaitable<std::string> {
    auto r = co_await dial::connect(url, role, session, "t", options);
    if (!r) co_return r.error().display();
    co_return std::string("ok");
  });
}

TEST(Dial, UpgradeRequestCarriesExactlyTheRelayHeaders) {
  DevPlatform relay;
  relay.add_session("s1");
  auto url = "ws://user:secret@127.0.0.1:" + std::to_string(relay.port()) + "/x?y=1";
  EXPECT_EQ(dial_outcome(url, Role::device, "s1"), "ok");
  auto ups = relay_state(relay)["upgrades"];
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0]["target"], "/x?y=1");
  auto h = ups[0]["headers"];
  ASSERT_EQ(h.size(), 5u) << h.dump();
  EXPECT_EQ(h[0], (nlohmann::json{"Host", "127.0.0.1:" + std::to_string(relay.port())}));
  EXPECT_EQ(h[1], (nlohmann::json{"Connection", "Upgrade"}));
  EXPECT_EQ(h[2], (nlohmann::json{"Upgrade", "websocket"}));
  EXPECT_EQ(h[3], (nlohmann::json{"Sec-WebSocket-Version", "13"}));
  EXPECT_EQ(h[4][0], "Sec-WebSocket-Key");
  EXPECT_EQ(h[4][1].get<std::string>().size(), 24u);  // 16 bytes in Base64
  EXPECT_EQ(relay.state().find("secret"), std::string::npos);
}

struct RefusalCase {
  const char* behaviour;
  Role role;
  const char* session;
  const char* expected;
};

TEST(Dial, RelayAnswersBecomeResultsOrErrors) {
  const RefusalCase cases[] = {
      {"{}", Role::device, "nope", "relay refused: unknown session"},
      {"{}", Role::client, "nope", "relay refused: unknown session"},
      {"{}", Role::client, "s1", "relay refused: not connected"},
      {R"({"refuse":"maintenance"})", Role::device, "s1", "relay refused: maintenance"},
      // ok false without a reason: {"ok": false}
      {R"({"hello_ack_hex":"0000000581a26f6bc2"})", Role::device, "s1", "relay refused: no reason"},
      // the array form [true], and a map with an unknown key before "ok"
      {R"({"hello_ack_hex":"0000000291c3"})", Role::device, "s1", "ok"},
      {R"({"hello_ack_hex":"0000000882a178c0a26f6bc3"})", Role::device, "s1", "ok"},
      // an empty map: no "ok"
      {R"({"hello_ack_hex":"0000000180"})", Role::device, "s1", "protocol: decode: missing field `ok`"},
      {R"({"hello":"close"})", Role::device, "s1", "protocol: io: early eof"},
  };
  DevPlatform relay;
  relay.add_session("s1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    relay.set_behaviour(c.behaviour);
    EXPECT_EQ(dial_outcome(relay.ws_url(), c.role, c.session), c.expected);
  }
}

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// True once `got` holds a whole Data frame of stream 1 (the Hello), frames whole from the start.
bool holds_hello(const std::vector<unsigned char>& got) {
  auto be32 = [&](std::size_t at) {
    return std::uint32_t(got[at]) << 24 | std::uint32_t(got[at + 1]) << 16 |
           std::uint32_t(got[at + 2]) << 8 | got[at + 3];
  };
  for (std::size_t at = 0; at + 12 <= got.size();) {
    const bool data = got[at + 1] == 0;
    const std::size_t end = at + 12 + (data ? be32(at + 8) : 0);
    if (end > got.size()) return false;
    if (data && be32(at + 4) == 1) return true;
    at = end;
  }
  return false;
}

// A relay that upgrades, reads the Hello, then writes `raw` on the socket and ends its side.
asio::awaitable<void> misbehaving_relay(tcp::acceptor& acceptor, std::vector<unsigned char> raw) {
  auto t = asio::as_tuple(asio::use_awaitable);
  auto [aec, socket] = co_await acceptor.async_accept(t);
  if (aec) co_return;
  beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
  auto [hec] = co_await ws.async_accept(t);
  if (hec) co_return;
  std::vector<unsigned char> got;
  while (!holds_hello(got)) {
    beast::flat_buffer in;
    auto [rec, n] = co_await ws.async_read(in, t);
    if (rec) co_return;
    auto* p = static_cast<const unsigned char*>(in.data().data());
    got.insert(got.end(), p, p + n);
  }
  auto& sock = beast::get_lowest_layer(ws).socket();
  auto [wec, w] = co_await asio::async_write(sock, asio::buffer(raw), t);
  (void)w;
  if (wec) co_return;
  boost::system::error_code ignored;
  sock.shutdown(tcp::socket::shutdown_send, ignored);
  std::array<char, 512> sink;
  for (;;) {  // until the dialer lets go of the connection
    auto [rec, n] = co_await sock.async_read_some(asio::buffer(sink), t);
    (void)n;
    if (rec) break;
  }
}

struct BrokenRelayCase {
  const char* what;
  std::vector<unsigned char> raw;  // what the relay writes on the socket after the Hello
  const char* expected;
};

// The session's end while the dial waits for HelloAck says why the session ended.
TEST(Dial, BrokenRelayStreamShowsTheSessionsCause) {
  const BrokenRelayCase cases[] = {
      {"a Binary message that is no yamux frame",
       {0x82, 12, 'n', 'o', 't', ' ', 'y', 'a', 'm', 'u', 'x', '!', '!', '!'},
       "protocol: io: invalid protocol version"},
      {"half a frame header, then the end", {0x82, 6, 0, 0, 0, 0, 0, 1},
       "protocol: io: bytes remaining on stream"},
      {"a WebSocket frame with a reserved opcode", {0x83, 0},
       "protocol: io: WebSocket protocol error: reserved opcode 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto shown = run_async([&]() -> asio::awaitable<std::string> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto url = "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/relay";
      std::string outcome;
      auto dial = [&]() -> asio::awaitable<void> {
        auto r = co_await dial::connect(url, Role::device, "s1", "t");
        outcome = r ? "ok" : r.error().display();
      };
      co_await (misbehaving_relay(acceptor, c.raw) && dial());
      co_return outcome;
    });
    EXPECT_EQ(shown, c.expected);
  }
}

TEST(Dial, RefusedTwiceThenAccepted) {
  DevPlatform relay({.args = {"--session", "s1", "--refuse", "busy", "--refuse-count", "2"}});
  EXPECT_EQ(dial_outcome(relay.ws_url(), Role::device, "s1"), "relay refused: busy");
  EXPECT_EQ(dial_outcome(relay.ws_url(), Role::device, "s1"), "relay refused: busy");
  EXPECT_EQ(dial_outcome(relay.ws_url(), Role::device, "s1"), "ok");
}

TEST(Dial, UrlAndConnectFailuresAreWebSocketErrors) {
  DevPlatform relay;
  relay.add_session("s1");
  auto http_url = "http://127.0.0.1:" + std::to_string(relay.port()) + "/relay";
  EXPECT_EQ(dial_outcome(http_url, Role::client, "s1"), "websocket: URL scheme not supported: http");
  EXPECT_EQ(dial_outcome("ws:///relay", Role::client, "s1"), "websocket: relay URL has no host");
  EXPECT_TRUE(relay_state(relay)["upgrades"].empty());  // nothing reached the relay

  // A port nobody listens on, and a path the relay refuses to upgrade (its fake API answers).
  auto refused = dial_outcome("ws://127.0.0.1:1/relay", Role::client, "s1");
  EXPECT_TRUE(refused.starts_with("websocket: connect: ")) << refused;
}

TEST(Dial, TimeLimitsOfConnectAndHello) {
  const dial::DialOptions limits{300ms, 300ms};
  DevPlatform relay;
  relay.add_session("s1");

  relay.set_behaviour(R"({"upgrade_never":true})");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(dial_outcome(relay.ws_url(), Role::device, "s1", limits), "io: connect");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  relay.set_behaviour(R"({"hello":"never"})");
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(dial_outcome(relay.ws_url(), Role::device, "s1", limits), "io: hello");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // An answer inside the limit is taken.
  relay.set_behaviour(R"({"hello_delay_ms":50})");
  EXPECT_EQ(dial_outcome(relay.ws_url(), Role::device, "s1", limits), "ok");
}

// A caller that stops waiting (here a race with a timer, as the stop token races a dial) ends
// the step in progress at once, long before the connect limit.
TEST(Dial, ACallerThatStopsWaitingEndsTheDialAtOnce) {
  using namespace boost::asio::experimental::awaitable_operators;
  DevPlatform relay;
  relay.add_session("s1");
  relay.set_behaviour(R"({"upgrade_never":true})");
  boost::asio::io_context silent_ctx;  // accepts TCP (the backlog) and never answers: a TLS handshake waits
  boost::asio::ip::tcp::acceptor silent(silent_ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string urls[] = {relay.ws_url(), "wss://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const auto start = std::chrono::steady_clock::now();
    const dial::DialOptions options{5s, 5s};
    auto stopped = run_async([&]() -> boost::asio::awaitable<bool> {
      auto ex = co_await boost::asio::this_coro::executor;
      boost::asio::steady_timer stop(ex, 100ms);
      auto dial = dial::connect(url, Role::device, "s1", "t", options);
      auto wait = stop.async_wait(boost::asio::use_awaitable);
      auto raced = co_await (std::move(dial) || std::move(wait));
      co_return raced.index() == 1;
    });
    EXPECT_TRUE(stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
}

TEST(Dial, DeviceReadsTheRelaysControlClose) {
  DevPlatform relay;
  relay.add_session("s1");
  run_async([&]() -> boost::asio::awaitable<void> {
    auto device = co_await dial::connect(relay.ws_url(), Role::device, "s1", "t");
    EXPECT_TRUE(device);
    if (!device) co_return;
    relay.command("s1", "device", "control-close", R"({"reason":"session expired"})");
    auto m = co_await proto::msg::read_msg<proto::msg::Control>(device->control_stream);
    EXPECT_TRUE(m);
    if (m) {
      EXPECT_EQ(m->close.reason, "session expired");
    }
    co_await device->mux.close();
  });
}

TEST(Dial, WssChecksTheRelayCertificate) {
  DevPlatform relay({.tls = true});
  relay.add_session("s1");
  // The compiled-in public roots do not vouch for the test CA.
  auto untrusted = dial_outcome(relay.wss_url(), Role::device, "s1");
  EXPECT_TRUE(untrusted.starts_with("websocket: TLS handshake: ")) << untrusted;

  const dial::DialOptions trusting{.tls = tls::client_context(test_ca_pem())};
  EXPECT_EQ(dial_outcome(relay.wss_url(), Role::device, "s1", trusting), "ok");
  // An address is checked against the certificate's IP entries.
  auto by_address = "wss://127.0.0.1:" + std::to_string(relay.tls_port()) + "/relay";
  EXPECT_EQ(dial_outcome(by_address, Role::device, "s1", trusting), "ok");
  auto hellos = relay_state(relay)["hellos"];
  EXPECT_EQ(hellos.size(), 2u);
}

}  // namespace
}  // namespace velmor_tunnel::testing
