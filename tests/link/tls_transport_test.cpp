/*
 * Tests the TLS transport's client and server sides against a Go peer program whose path comes
 * from VELMOR_GOTLS, against openssl s_server and s_client, and against itself over loopback. Each
 * test starts its peer as a PeerProcess, drives coroutines through run_async and compares bytes
 * made by pattern(), which the Go peer makes the same way. All tests share one TestPki and one
 * "good" leaf, created on first use. A test whose peer program is absent is skipped, not failed.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "link_fixture.hpp"
#include "support/co_require.hpp"
#include "tls_peers.hpp"
#include "velmor_tunnel/tls/client_context.hpp"
#include "velmor_tunnel/tls/tls_transport.hpp"
#include "velmor_tunnel/tls/tls_transport_stats.hpp"

namespace velmor_tunnel::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace boost::asio::experimental::awaitable_operators;
using boost::system::error_code;
using tcp = asio::ip::tcp;

#ifdef VELMOR_GOTLS
// The Go peer's path is fixed at build time; when the macro is undefined it is empty and
// REQUIRE_PEER skips.
const char* const gotls = VELMOR_GOTLS;
#else
const char* const gotls = "";
#endif

// Asio's own text for an OpenSSL reason ("certificate verify failed (SSL routines)").
std::string ssl_text(int reason) {
  // ERR_PACK combines the SSL library and a reason into an OpenSSL error code. Asio's SSL category
  // turns that code into the message the transport would report, so tests compare messages rather
  // than raw codes.
  return error_code(ERR_PACK(ERR_LIB_SSL, 0, reason), asio::error::get_ssl_category()).message();
}

// False for an empty path or a file that cannot be executed.
bool have(const std::string& program) { return !program.empty() && access(program.c_str(), X_OK) == 0; }

// GTEST_SKIP returns from the current function, so this works only directly in a test body, not in
// a helper.
#define REQUIRE_PEER(program) \
  if (!have(program)) GTEST_SKIP() << "no peer program " << (program)

// A function-local static, made on first use and shared by every test. Its directory is removed at
// program exit.
TestPki& pki() {
  static TestPki p;
  return p;
}

// Made once. Every later use gets the paths of good.pem and good.key.
const LeafFiles& good_leaf() {
  static const LeafFiles l = pki().leaf("good");
  return l;
}

// A client context that trusts only the test CA, so leaves from the second CA fail verification.
std::shared_ptr<ssl::context> trusting() { return tls::client_context(pki().ca_pem()); }

std::shared_ptr<ssl::context> server_context(const LeafFiles& leaf) {
  // A server context from a leaf's files, with no client verification set up.
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->use_certificate_chain_file(leaf.cert);
  ctx->use_private_key_file(leaf.key, ssl::context::pem);
  return ctx;
}

// The same bytes as the Go peer's pattern().
std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> b(n);
  // The i/251 term keeps the sequence from repeating every 256 bytes. For example, i=0 gives 0 and
  // i=256 gives 1792+1, whose low byte is 1. i=251 gives 1757+1=1758, stored as 222.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::byte>(i * 7 + i / 251);
  return b;
}

// The same bytes seen as characters, for string comparisons.
std::string text_of(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The Go server in a mode; its port comes from its first line.
struct GoServer {
  std::unique_ptr<PeerProcess> process;
  unsigned short port = 0;
};

// Starts the Go peer with a mode, leaf files and maximum TLS version, then waits up to read_line's
// default 10 s for a "listening ..." line. The port is taken after the last colon, so an address
// ending in ":40123" gives 40123.
GoServer go_server(const std::string& mode, const LeafFiles& leaf, const std::string& max = "1.3") {
  GoServer s;
  s.process = std::make_unique<PeerProcess>(
      std::vector<std::string>{gotls, "-cert", leaf.cert, "-key", leaf.key, "-mode", mode, "-max", max});
  auto line = s.process->read_line();
  if (!line || !line->starts_with("listening ")) throw std::runtime_error("gotls did not start");
  s.port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
  return s;
}

tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

asio::awaitable<tls::TlsOutcome> dial_tls(unsigned short port, std::shared_ptr<ssl::context> ctx,
                                          std::string host) {
  // Connects over TCP, then runs the transport's TLS client with host as the name to verify. A
  // failed handshake is returned, not thrown, so tests can look at step and ec.
  tcp::socket s(co_await asio::this_coro::executor);
  auto [ec] = co_await s.async_connect(loopback(port), asio::as_tuple(asio::use_awaitable));
  CO_REQUIRE(!ec);
  auto out = co_await tls::connect_tls(std::move(s), std::move(ctx), std::move(host));
  co_return out;
}

// Connects with retries, for a peer that cannot say when it listens.
asio::awaitable<tls::TlsOutcome> dial_tls_when_up(unsigned short port, std::shared_ptr<ssl::context> ctx) {
  // Up to 200 attempts, 20 ms apart, each on a fresh socket. ctx is copied instead of moved
  // because later attempts need it again.
  for (int i = 0; i < 200; ++i) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(loopback(port), asio::as_tuple(asio::use_awaitable));
    if (!ec) {
      auto out = co_await tls::connect_tls(std::move(s), ctx, "localhost");
      co_return out;
    }
    co_await nap(20ms);
  }
  throw std::runtime_error("the peer did not listen");
}

asio::awaitable<std::unique_ptr<Transport>> dial_ok(unsigned short port) {
  auto out = co_await dial_tls(port, trusting(), "localhost");
  // The failure is logged with step and message before CO_REQUIRE stops the coroutine, so the log
  // says why.
  if (!out.transport) ADD_FAILURE() << out.step << ": " << out.ec.message();
  CO_REQUIRE(out.transport);
  co_return std::move(out.transport);
}

asio::awaitable<std::vector<std::byte>> read_n(Transport& t, std::size_t n) {
  std::vector<std::byte> got(n);
  std::size_t have = 0;
  while (have < n) {
    // read_some may return fewer bytes than asked, so this loops, filling from offset have. An
    // error or a zero-length read fails the test.
    auto r = co_await t.read_some(std::span(got).subspan(have));
    if (!r) ADD_FAILURE() << "read: " << r.error().display();
    CO_REQUIRE(r && *r > 0);
    have += *r;
  }
  co_return got;
}

// One write_some takes all of data.
asio::awaitable<void> write_whole(Transport& t, std::span<const std::byte> data) {
  // A partial write counts as a failure, because the transport is expected to take the whole span
  // in one call.
  auto r = co_await t.write_some(data);
  if (!r) ADD_FAILURE() << "write: " << r.error().display();
  CO_REQUIRE(r && *r == data.size());
}

// data out and, at the same time, as many bytes back.
asio::awaitable<std::vector<std::byte>> round_trip(Transport& t, std::span<const std::byte> data) {
  auto out = write_whole(t, data);
  auto back = read_n(t, data.size());
  // Both coroutines run at the same time under &&. The void writer adds nothing to the result, so
  // got is just the bytes read.
  auto both = std::move(out) && std::move(back);
  auto got = co_await std::move(both);
  co_return got;
}

// Everything until the end or an error.
struct Ending {
  std::string data;
  // True when read_some returned 0; ec is set when it failed instead.
  bool end = false;  // read 0
  error_code ec;
};

asio::awaitable<Ending> read_to_end(Transport& t) {
  Ending e;
  std::vector<std::byte> buf(65536);
  // 64 KiB reads. If neither end nor error comes within 100000 reads, the result has both unset
  // and only the data read.
  for (int i = 0; i < 100000; ++i) {
    auto r = co_await t.read_some(buf);
    if (!r) {
      e.ec = r.error().code();
      co_return e;
    }
    if (*r == 0) {
      e.end = true;
      co_return e;
    }
    e.data.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  co_return e;
}

// Sizes around 16384, the largest TLS record plaintext, plus 1 MiB, so data fits in one record,
// exactly fills one, or spills into more.
constexpr std::size_t record_boundary_sizes[] = {1, 16383, 16384, 16385, 1 << 20};

TEST(TlsTransport, GoServerEchoesEverySizeAroundRecordBoundaries) {
  REQUIRE_PEER(gotls);
  // A new server for each version, since each loop iteration destroys its own.
  for (const char* version : {"1.2", "1.3"}) {
    SCOPED_TRACE(version);
    auto server = go_server("echo", good_leaf(), version);
    run_async([&]() -> asio::awaitable<void> {
      auto t = co_await dial_ok(server.port);
      for (std::size_t n : record_boundary_sizes) {
        auto data = pattern(n);
        auto got = co_await round_trip(*t, data);
        EXPECT_TRUE(got == data) << n << " bytes";
      }
      // Our close_notify ends the echo; the server's own reads as the end.
      auto shut = co_await t->shutdown_write();
      EXPECT_TRUE(shut);
      auto end = co_await read_to_end(*t);
      EXPECT_TRUE(end.end) << end.ec.message();
      EXPECT_EQ(end.data, "");
    });
  }
}

TEST(TlsTransport, PeerEndingsAndFaultsAfterTheHandshake) {
  REQUIRE_PEER(gotls);
  struct Case {
    const char* mode;
    const char* before;   // what arrives first
    bool end;    // an orderly end (close_notify), else an error
    int reason;  // of an error in the SSL category, 0 for any; -1: stream_truncated
  };
  // The mode tells the Go peer how to end after it sends the text in before.
  const Case cases[] = {
      {"close", "bye", true, 0},
      {"cut", "before the cut", false, -1},
      {"garbage-text", "hello", false, 0},
      {"garbage-record", "hello", false, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto server = go_server(c.mode, good_leaf());
    auto e = run_async([&]() -> asio::awaitable<Ending> {
      auto t = co_await dial_ok(server.port);
      auto out = co_await read_to_end(*t);
      co_return out;
    });
    EXPECT_EQ(e.data, c.before);
    EXPECT_EQ(e.end, c.end) << e.ec.message();
    if (c.end) continue;
    // A reason of -1 expects stream_truncated. Otherwise the error must be in the SSL category,
    // and only a positive reason also pins the exact message.
    if (c.reason < 0) {
      EXPECT_EQ(e.ec, ssl::error::stream_truncated) << e.ec.message();
    } else {
      EXPECT_EQ(&e.ec.category(), &asio::error::get_ssl_category()) << e.ec.message();
      // Printed so the log shows the error text even for cases that do not pin it.
      std::printf("%s: %s\n", c.mode, e.ec.message().c_str());
      if (c.reason > 0) {
        EXPECT_EQ(e.ec.message(), ssl_text(c.reason));
      }
    }
  }
}

TEST(TlsTransport, CertificateChecks) {
  REQUIRE_PEER(gotls);
  struct Case {
    const char* name;
    LeafSpec spec;
    const char* host;
    bool ok;  // else refused with "certificate verify failed"
  };
  // Hosts given as IP addresses are checked against the IP entries in subjectAltName, not the DNS
  // ones. The "good" cases write to the same files good_leaf() names, replacing them with a new
  // matching pair.
  const Case cases[] = {
      {"good", {}, "localhost", true},
      {"good", {}, "127.0.0.1", true},
      {"wrong-name", {.alt_names = "DNS:elsewhere.test"}, "localhost", false},
      {"wrong-address", {.alt_names = "DNS:localhost,IP:127.0.0.2"}, "127.0.0.1", false},
      {"unknown-ca", {.untrusted_issuer = true}, "localhost", false},
      {"expired", {.expired = true}, "localhost", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " as " + c.host);
    auto server = go_server("echo", pki().leaf(c.name, c.spec));
    auto outcome = run_async([&]() -> asio::awaitable<std::string> {
      auto out = co_await dial_tls(server.port, trusting(), c.host);
      if (!out.transport) co_return out.step + ": " + out.ec.message();
      co_return std::string("ok");
    });
    // A refusal must fail in the handshake step with exactly the OpenSSL "certificate verify
    // failed" text.
    EXPECT_EQ(outcome, c.ok ? "ok" : "TLS handshake: " + ssl_text(SSL_R_CERTIFICATE_VERIFY_FAILED));
  }
}

TEST(TlsTransport, ServerBelowTls12IsRefused) {
  REQUIRE_PEER(gotls);
  // The Go server may use at most TLS 1.1, so the handshake must fail. The reason is printed, not
  // pinned.
  auto server = go_server("echo", good_leaf(), "1.1");
  auto out = run_async([&]() -> asio::awaitable<tls::TlsOutcome> {
    auto o = co_await dial_tls(server.port, trusting(), "localhost");
    co_return o;
  });
  EXPECT_FALSE(out.transport);
  EXPECT_EQ(out.step, "TLS handshake");
  EXPECT_EQ(&out.ec.category(), &asio::error::get_ssl_category()) << out.ec.message();
  std::printf("below TLS 1.2: %s\n", out.ec.message().c_str());
}

// A peer that stops reading makes our writes wait; what waits for the socket stays bounded and
// everything arrives once it reads again.
TEST(TlsTransport, StalledReaderMakesWritesWaitWithBoundedMemory) {
  REQUIRE_PEER(gotls);
  auto server = go_server("stall", good_leaf());
  // 32 pieces of 1 MiB, each written with one write_some.
  constexpr std::size_t total = 32 << 20, piece = 1 << 20;
  const auto data = pattern(total);
  run_async([&]() -> asio::awaitable<void> {
    auto t = co_await dial_ok(server.port);
    std::size_t written = 0;
    auto writer = [&]() -> asio::awaitable<void> {
      for (; written < total; written += piece) {
        co_await write_whole(*t, std::span(data).subspan(written, piece));
      }
    };
    auto watch = [&]() -> asio::awaitable<std::vector<std::byte>> {
      // Wait until writing stops moving, check the bound, then let the peer read.
      std::size_t seen = SIZE_MAX;
      for (int i = 0; i < 100 && seen != written; ++i) {
        seen = written;
        co_await nap(100ms);
      }
      // Writing must have stopped before the total, with some bytes waiting and no more than 256
      // KiB plus 17 KiB held.
      EXPECT_LT(written, total);
      auto stats = tls::tls_transport_stats(*t);
      CO_REQUIRE(stats);
      EXPECT_GT(stats->unsent, 0u);
      EXPECT_LE(stats->unsent, 256u * 1024 + 17 * 1024);
      // The "stall" peer resumes reading on this line, and every byte must then come back.
      server.process->write("go\n");
      auto back = co_await read_n(*t, total);
      co_return back;
    };
    auto w = writer();
    auto r = watch();
    // Writer and watcher run together. read_n's bytes are the only result, since the writer
    // returns void.
    auto both = std::move(w) && std::move(r);
    auto back = co_await std::move(both);
    EXPECT_TRUE(back == data);
    auto stats = tls::tls_transport_stats(*t);
    // most_unsent is the largest backlog seen in the whole run, so the bound must hold at all
    // times, not only at the moment it was checked above.
    EXPECT_LE(stats->most_unsent, 256u * 1024 + 17 * 1024);
  });
}

// One write_some of several MiB leaves in large sends, and reads take large receives.
TEST(TlsTransport, WritesAndReadsAreBatched) {
  REQUIRE_PEER(gotls);
  auto server = go_server("echo", good_leaf());
  constexpr std::size_t total = 8 << 20;
  const auto data = pattern(total);
  auto stats = run_async([&]() -> asio::awaitable<tls::TlsTransportStats> {
    auto t = co_await dial_ok(server.port);
    // The counts are taken as differences, so the handshake's sends and receives are left out.
    auto before = *tls::tls_transport_stats(*t);
    auto back = co_await round_trip(*t, data);
    EXPECT_TRUE(back == data);
    auto after = *tls::tls_transport_stats(*t);
    after.sends -= before.sends;
    after.receives -= before.receives;
    co_return after;
  });
  // For 8 MiB each way the test needs fewer than 160 sends.
  std::printf("8 MiB each way: %llu sends, %llu receives\n", static_cast<unsigned long long>(stats.sends),
              static_cast<unsigned long long>(stats.receives));
  // Asio's ssl::stream makes one send per 16 KiB record: 512 here.
  EXPECT_LT(stats.sends, 160u);
}

// openssl s_server in its quiet mode: what we send comes out of its standard output, what its
// standard input gets reaches us.
TEST(TlsTransport, OpenSslServerCarriesBytesBothWays) {
  const std::string openssl = find_on_path("openssl");
  REQUIRE_PEER(openssl);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    // s_server is given a port ahead of time, so dial_tls_when_up retries until it listens.
    const unsigned short port = free_port();
    PeerProcess server({openssl, "s_server", "-quiet", "-naccept", "1", version, "-accept",
                        "127.0.0.1:" + std::to_string(port), "-cert", good_leaf().cert, "-key", good_leaf().key});
    run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      // The stream_descriptors take ownership of the pipe ends, and PeerProcess no longer closes
      // them.
      asio::posix::stream_descriptor to_peer(ex, server.release_stdin());
      asio::posix::stream_descriptor from_peer(ex, server.release_stdout());
      auto out = co_await dial_tls_when_up(port, trusting());
      CO_REQUIRE(out.transport);
      auto& t = *out.transport;
      for (std::size_t n : record_boundary_sizes) {
        auto data = pattern(n);
        std::vector<std::byte> peer_got(n);
        auto ours_out = write_whole(t, data);
        auto ours_in = read_n(t, n);
        auto peer_in = asio::async_write(to_peer, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        auto peer_out = asio::async_read(from_peer, asio::buffer(peer_got), asio::as_tuple(asio::use_awaitable));
        // All four operations run together: we write and read, the peer's standard input is fed,
        // and its standard output is read. in and back are (error_code, size) tuples from the pipe
        // operations.
        auto all = std::move(ours_out) && std::move(ours_in) && std::move(peer_in) && std::move(peer_out);
        auto [got, in, back] = co_await std::move(all);
        EXPECT_FALSE(std::get<0>(in));
        EXPECT_FALSE(std::get<0>(back));
        EXPECT_TRUE(got == data) << n << " bytes to us";
        EXPECT_TRUE(peer_got == data) << n << " bytes from us";
      }
    });
  }
}

// s_server's commands: a KeyUpdate (with or without a request for ours), then data both ways
// under the new keys; then "Q" closes its socket without close_notify, which is no orderly end.
TEST(TlsTransport, KeyUpdateFromOpenSslServer) {
  const std::string openssl = find_on_path("openssl");
  REQUIRE_PEER(openssl);
  // Without -quiet, s_server prints an "ACCEPT" line with its address. Port 0 lets it choose, and
  // the loop skips earlier lines until that one.
  PeerProcess server({openssl, "s_server", "-tls1_3", "-naccept", "1", "-accept", "127.0.0.1:0", "-cert",
                      good_leaf().cert, "-key", good_leaf().key});
  std::optional<std::string> line;
  while ((line = server.read_line()) && !line->starts_with("ACCEPT ")) {
  }
  ASSERT_TRUE(line) << "s_server did not start";
  const auto port = static_cast<unsigned short>(std::stoi(line->substr(line->rfind(':') + 1)));
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor to_peer(ex, server.release_stdin());
    asio::posix::stream_descriptor from_peer(ex, server.release_stdout());
    asio::streambuf peer_out;
    auto peer_says = [&](std::string what) -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_read_until(from_peer, peer_out, what, asio::as_tuple(asio::use_awaitable));
      CO_REQUIRE(!ec);
      peer_out.consume(n);
    };
    auto tell_peer = [&](std::string what) -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_write(to_peer, asio::buffer(what), asio::as_tuple(asio::use_awaitable));
      CO_REQUIRE(!ec);
    };
    auto t = co_await dial_ok(port);
    for (const char* command : {"k\n", "K\n"}) {
      SCOPED_TRACE(command);
      // A command counts only at the start of what s_server reads at once.
      co_await tell_peer(command);
      // The pause puts the command and the following text into separate reads by s_server.
      co_await nap(200ms);
      co_await tell_peer("after the update\n");
      // 17 is the length of "after the update\n": 5+1+3+1+6 characters plus the newline.
      auto got = co_await read_n(*t, 17);
      EXPECT_EQ(text_of(got), "after the update\n");
      const std::string ours = std::string("ours after ") + command;
      co_await write_whole(*t, std::as_bytes(std::span(ours)));
      // Waits until s_server has printed our text, then drops everything up to it from the buffer.
      co_await peer_says(ours);
    }
    co_await tell_peer("Q\n");
    auto end = co_await read_to_end(*t);
    EXPECT_FALSE(end.end);
    EXPECT_EQ(end.ec, ssl::error::stream_truncated) << end.ec.message();
  });
}

// Our server side against clients nobody here wrote.
asio::awaitable<void> echo_one(tcp::acceptor& acceptor, std::shared_ptr<ssl::context> ctx) {
  // Accepts one TCP connection and runs the transport's TLS server on it, then echoes until the
  // client's orderly end and ends its own side with shutdown_write.
  auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  CO_REQUIRE(!aec);
  auto out = co_await tls::accept_tls(std::move(socket), std::move(ctx));
  if (!out.transport) ADD_FAILURE() << out.step << ": " << out.ec.message();
  CO_REQUIRE(out.transport);
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto r = co_await out.transport->read_some(buf);
    CO_REQUIRE(r);
    if (*r == 0) break;
    co_await write_whole(*out.transport, std::span(buf).first(*r));
  }
  auto shut = co_await out.transport->shutdown_write();
  EXPECT_TRUE(shut);
}

TEST(TlsTransport, ServerSideEchoesToGoClient) {
  REQUIRE_PEER(gotls);
  std::unique_ptr<PeerProcess> client;
  run_async([&]() -> asio::awaitable<void> {
    // Port 0 picks a free port. The client starts only after the acceptor is bound, so the address
    // it gets is real.
    tcp::acceptor acceptor(co_await asio::this_coro::executor, loopback(0));
    const auto addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    client = std::make_unique<PeerProcess>(
        std::vector<std::string>{gotls, "-connect", addr, "-ca", pki().ca_file(), "-size", "3000000"});
    co_await echo_one(acceptor, server_context(good_leaf()));
  });
  // The Go client reports its result as one line and must exit with status 0.
  EXPECT_EQ(client->read_line().value_or("no answer"), "ok 3000000 304");
  EXPECT_EQ(client->wait(), 0);
}

TEST(TlsTransport, ServerSideEchoesToOpenSslClient) {
  const std::string openssl = find_on_path("openssl");
  REQUIRE_PEER(openssl);
  for (const char* version : {"-tls1_2", "-tls1_3"}) {
    SCOPED_TRACE(version);
    std::unique_ptr<PeerProcess> client;
    std::string answer;
    run_async([&]() -> asio::awaitable<void> {
      tcp::acceptor acceptor(co_await asio::this_coro::executor, loopback(0));
      const auto addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
      client = std::make_unique<PeerProcess>(std::vector<std::string>{
          openssl, "s_client", "-quiet", "-verify_return_error", version, "-connect", addr, "-servername",
          "localhost", "-verify_hostname", "localhost", "-CAfile", pki().ca_file()});
      // Written before the connection is accepted. The text waits in the pipe until s_client is
      // connected and forwards it.
      client->write("ping through s_client\n");
      auto ctx = server_context(good_leaf());
      auto [aec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      CO_REQUIRE(!aec);
      auto out = co_await tls::accept_tls(std::move(socket), ctx);
      if (!out.transport) ADD_FAILURE() << out.step << ": " << out.ec.message();
      CO_REQUIRE(out.transport);
      // 22 is the length of "ping through s_client\n": 4+1+7+1+8 characters plus the newline.
      auto got = co_await read_n(*out.transport, 22);
      co_await write_whole(*out.transport, got);
      answer = text_of(got);
    });
    EXPECT_EQ(answer, "ping through s_client\n");
    // s_client prints what it receives, and read_line drops the newline.
    EXPECT_EQ(client->read_line().value_or("no answer"), "ping through s_client");
  }
}

// Two ends of ours on one thread, for what no foreign peer is needed for.
struct LocalPair {
  // Client and server ends of one TLS connection over loopback.
  std::unique_ptr<Transport> client, server;
};

asio::awaitable<LocalPair> local_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, loopback(0));
  // Dial and accept must run together, since each handshake waits for the other side. The acceptor
  // is only a local; the connection it accepted lives on in the returned pair.
  auto dial = dial_tls(acceptor.local_endpoint().port(), trusting(), "localhost");
  auto accept = [&]() -> asio::awaitable<tls::TlsOutcome> {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    CO_REQUIRE(!ec);
    auto out = co_await tls::accept_tls(std::move(s), server_context(good_leaf()));
    co_return out;
  };
  auto accepting = accept();
  auto both = std::move(dial) && std::move(accepting);
  auto [c, s] = co_await std::move(both);
  CO_REQUIRE(c.transport && s.transport);
  LocalPair p;
  p.client = std::move(c.transport);
  p.server = std::move(s.transport);
  co_return p;
}

// A read started with a cancellation slot; its result once it completes.
struct Pending {
  // Holds the signal whose slot the read is bound to, the result once the read completes, and a
  // 64-byte buffer.
  asio::cancellation_signal signal;
  std::optional<IoResult<std::size_t>> result;
  std::vector<std::byte> buf = std::vector<std::byte>(64);
};

void start_read(Transport& t, Pending& p, const asio::any_io_executor& ex) {
  // p is captured by reference and must outlive the read. An exception leaves result empty.
  asio::co_spawn(ex, t.read_some(p.buf),
                 asio::bind_cancellation_slot(p.signal.slot(), [&p](std::exception_ptr e, IoResult<std::size_t> r) {
                   if (!e) p.result.emplace(std::move(r));
                 }));
}

TEST(TlsTransport, CancelledReadLosesNothingAndCloseFailsEverything) {
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto pair = co_await local_pair();
    Pending first;
    start_read(*pair.client, first, ex);
    // After 20 ms with nothing sent, the read must still be pending.
    co_await nap(20ms);
    EXPECT_FALSE(first.result);
    first.signal.emit(asio::cancellation_type::terminal);
    co_await nap(20ms);
    CO_REQUIRE(first.result);
    EXPECT_FALSE(*first.result);
    if (!*first.result) {
      EXPECT_EQ(first.result->error().code(), asio::error::operation_aborted);
    }

    // Data sent after the cancel must arrive whole, so the cancelled read took none of it.
    const std::string hello = "after the cancel";
    co_await write_whole(*pair.server, std::as_bytes(std::span(hello)));
    auto got = co_await read_n(*pair.client, hello.size());
    EXPECT_EQ(text_of(got), hello);

    Pending second;
    start_read(*pair.client, second, ex);
    co_await nap(20ms);
    // close() must abort the read waiting on it, fail later writes, and end TCP without
    // close_notify.
    pair.client->close();
    co_await nap(20ms);
    CO_REQUIRE(second.result);
    EXPECT_FALSE(*second.result);
    if (!*second.result) {
      EXPECT_EQ(second.result->error().code(), asio::error::operation_aborted);
    }
    auto later = co_await pair.client->write_some(std::as_bytes(std::span(hello)));
    EXPECT_FALSE(later);
    // The peer sees the TCP connection end without close_notify.
    auto end = co_await read_to_end(*pair.server);
    EXPECT_EQ(end.ec, ssl::error::stream_truncated) << end.ec.message();
  });
}

TEST(TlsTransport, CancelledHandshakeIsAborted) {
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The listen backlog completes the TCP connect, but nothing ever accepts, so the TLS handshake
    // waits for a reply that never comes.
    tcp::acceptor silent(ex, loopback(0));  // accepts in the kernel, never answers
    auto dial = dial_tls(silent.local_endpoint().port(), trusting(), "localhost");
    auto timer = nap(50ms);
    // Under ||, the 50 ms timer must win (index 1), and the dial is cancelled as the loser.
    auto race = std::move(dial) || std::move(timer);
    auto won = co_await std::move(race);
    EXPECT_EQ(won.index(), 1u);

    asio::cancellation_signal signal;
    std::optional<tls::TlsOutcome> outcome;
    asio::co_spawn(ex, dial_tls(silent.local_endpoint().port(), trusting(), "localhost"),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, tls::TlsOutcome o) {
                     if (!e) outcome.emplace(std::move(o));
                   }));
    co_await nap(50ms);
    // Cancelling the handshake directly must give an outcome in the "TLS handshake" step with
    // operation_aborted, not an exception.
    signal.emit(asio::cancellation_type::terminal);
    co_await nap(20ms);
    CO_REQUIRE(outcome);
    EXPECT_FALSE(outcome->transport);
    EXPECT_EQ(outcome->step, "TLS handshake");
    EXPECT_EQ(outcome->ec, asio::error::operation_aborted);
  });
}

}  // namespace
}  // namespace velmor_tunnel::testing
