// The relay WebSocket's byte stream over a real socket: however the relay's bytes are cut into
// TCP segments, it is the concatenation of the Binary payloads, Pings are answered and the Close
// ends it.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "link_fixture.hpp"
#include "velmor_tunnel/dial/ws_connect.hpp"
#include "velmor_tunnel/mux/ws_byte_stream.hpp"

namespace velmor_tunnel::testing {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// One unmasked frame as a server sends it, in the shortest length form.
std::string frame(unsigned char first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  auto n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n < 65536) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return f + payload;
}

std::string binary(const std::string& p) { return frame(0x82, p); }
std::string ping(const std::string& p) { return frame(0x89, p); }
std::string close_normal() { return frame(0x88, std::string("\x03\xe8", 2)); }

std::string filler(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

std::string accept_key(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[32];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

struct Case {
  const char* name;
  // Written one after another with a pause between, so each arrives on its own; the first
  // goes out in the same write as the upgrade answer.
  std::vector<std::string> writes;
  std::string want;  // the byte stream read back before its end
  bool want_pong = false;
};

// The relay side, by hand: answers the upgrade, writes the case's bytes, then reads what the
// client sends until it goes away and reports whether a Pong was among it.
asio::awaitable<void> scripted_relay(tcp::acceptor& acceptor, const Case& c, bool& got_pong) {
  auto t = asio::as_tuple(asio::use_awaitable);
  auto [aec, socket] = co_await acceptor.async_accept(t);
  if (aec) co_return;
  socket.set_option(tcp::no_delay(true));
  asio::streambuf request;
  auto [rec, n] = co_await asio::async_read_until(socket, request, "\r\n\r\n", t);
  if (rec) co_return;
  std::string head(asio::buffers_begin(request.data()), asio::buffers_begin(request.data()) + n);
  request.consume(n);
  auto at = head.find("Sec-WebSocket-Key: ");
  auto key = head.substr(at + 19, head.find("\r\n", at) - at - 19);
  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Accept: " + accept_key(key) + "\r\n\r\n";
  for (std::size_t i = 0; i < c.writes.size(); ++i) {
    std::string out = (i == 0 ? answer : std::string()) + c.writes[i];
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), t);
    if (wec) co_return;
    co_await nap(20ms);
  }
  // What the client sends, masked frames, up to its answer to our Close; a client waits for
  // the server to end the TCP connection after the closing handshake.
  std::string in(asio::buffers_begin(request.data()), asio::buffers_end(request.data()));
  std::size_t pos = 0;
  for (;;) {
    while (pos + 2 <= in.size()) {
      auto b0 = static_cast<unsigned char>(in[pos]);
      std::size_t len = static_cast<unsigned char>(in[pos + 1]) & 0x7f;
      std::size_t hlen = 2 + 4;
      if (len == 126) {
        if (pos + 4 > in.size()) break;
        len = static_cast<unsigned char>(in[pos + 2]) << 8 | static_cast<unsigned char>(in[pos + 3]);
        hlen += 2;
      }
      if (pos + hlen + len > in.size()) break;
      if ((b0 & 0x0f) == 0x0a) got_pong = true;
      if ((b0 & 0x0f) == 0x08) co_return;
      pos += hlen + len;
    }
    char buf[4096];
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buf), t);
    if (ec) co_return;
    in.append(buf, got);
  }
}

TEST(WsByteStream, ByteStreamIsTheBinaryPayloadsHoweverTheyArrive) {
  const std::string big = filler(100000, 'b');
  const std::string mid = filler(20000, 'm');
  const std::string two_frames = binary("abc") + binary("defg");
  const std::string mid_frame = binary(mid);
  const std::vector<Case> cases = {
      {"frames in the segment of the upgrade answer", {two_frames + close_normal()}, "abcdefg"},
      {"several messages in one segment",
       {binary("a") + binary("") + binary("bc") + binary(std::string(126, 'x')) + binary("d"),
        close_normal()},
       "abc" + std::string(126, 'x') + "d"},
      {"a message split across segments",
       {mid_frame.substr(0, 5), mid_frame.substr(5, 1000), mid_frame.substr(1005) + binary("z"),
        close_normal()},
       mid + "z"},
      {"a header split after its first byte",
       {binary("hello").substr(0, 1), binary("hello").substr(1), close_normal()},
       "hello"},
      {"a message larger than the buffer between small ones",
       {binary("<") + binary(big) + binary(">"), close_normal()},
       "<" + big + ">"},
      {"Text, Ping and a fragmented message among Binary ones",
       {binary("1") + frame(0x81, "text") + ping("p") + frame(0x02, "2a") + frame(0x80, "2b") +
            binary("3"),
        close_normal()},
       "12a2b3",
       true},
      {"close right behind the data, in one segment", {binary("last") + close_normal()}, "last"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    bool got_pong = false;
    bool ended = false;
    run_async([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      auto port = acceptor.local_endpoint().port();
      auto client = [&]() -> asio::awaitable<void> {
        auto ws = co_await local_ws_stream(port);
        auto& s = *ws;
        std::vector<std::byte> buf(8192);
        for (int guard = 0; guard < 1000; ++guard) {
          auto n = co_await s.read_some(buf);
          if (!n) throw std::runtime_error(n.error().display());
          if (*n == 0) {
            ended = true;
            break;
          }
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
      };
      co_await (scripted_relay(acceptor, c, got_pong) && client());
    });
    EXPECT_TRUE(ended);
    EXPECT_EQ(got.size(), c.want.size());
    EXPECT_TRUE(got == c.want);
    EXPECT_EQ(got_pong, c.want_pong);
  }
}

}  // namespace
}  // namespace velmor_tunnel::testing
