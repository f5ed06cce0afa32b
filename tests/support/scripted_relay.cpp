/*
 * A one-thread loopback WebSocket server that plays a fixed script against the client under test.
 * It answers the upgrade with a Sec-WebSocket-Accept computed here, unmasks and collects every
 * client frame, and records per connection what it saw and when. The script is options.then,
 * optionally preceded by an ok HelloAck. It goes out either right after the upgrade or once the
 * collected binary payload holds a yamux Data frame on stream 1. Each accepted socket gets a serve
 * coroutine on the relay's own context and thread, and the records are shared with test threads
 * through the mutex.
 */
#include "support/scripted_relay.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace velmor_tunnel::testing {

// conns is touched only under mu, and each connection's index into it is fixed when the connection
// is accepted.
struct ScriptedRelay::Impl {
  ScriptedRelayOptions options;
  asio::io_context ctx{1};
  // Bound to port 0 on loopback at construction, so url can report whatever port the system
  // picked.
  tcp::acceptor acceptor{ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<ScriptedConnection> conns;

  // Runs f on connection i under the lock. i stays valid because entries are only ever appended.
  template <class F>
  void update(std::size_t i, F f) {
    std::lock_guard lock(mu);
    f(conns[i]);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// Reads the four bytes starting at at as a big-endian 32-bit value; the caller checks the bounds.
std::uint32_t be32(const std::string& s, std::size_t at) {
  return std::uint32_t(static_cast<unsigned char>(s[at])) << 24 | std::uint32_t(static_cast<unsigned char>(s[at + 1])) << 16 |
         std::uint32_t(static_cast<unsigned char>(s[at + 2])) << 8 | static_cast<unsigned char>(s[at + 3]);
}

// The client's yamux bytes so far hold a Data frame with payload on stream 1: the Hello.
bool holds_hello(const std::string& y) {
  // Walks yamux frames with 12-byte headers. The second byte is the type, bytes 4 to 7 the stream
  // id and bytes 8 to 11 the length, and only Data frames have their payload skipped.
  for (std::size_t at = 0; at + 12 <= y.size();) {
    const bool data = y[at + 1] == 0;
    const std::size_t len = data ? be32(y, at + 8) : 0;
    // A frame cut short means not enough bytes have arrived yet; a later call with more bytes sees
    // it whole.
    if (at + 12 + len > y.size()) return false;
    if (data && len > 0 && be32(y, at + 4) == 1) return true;
    at += 12 + len;
  }
  return false;
}

// An ok HelloAck (the array form [true]) on stream 1, as a yamux Data frame with ACK.
std::string hello_ack() {
  const std::string body("\x00\x00\x00\x02\x91\xc3", 6);
  std::string y("\x00\x00\x00\x02\x00\x00\x00\x01", 8);
  // Only the last byte of the length field is set, which is enough for the 6-byte body.
  y += std::string("\x00\x00\x00", 3) + static_cast<char>(body.size());
  // 0x82 makes this a final binary frame, sent unmasked as RFC 6455 requires of servers.
  return server_frame(0x82, y + body);
}

// RFC 6455's answer to the key, made here apart from the library's own.
std::string accept_for(const std::string& key) {
  const std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[32];
  // The 20-byte SHA-1 digest becomes 28 base64 characters. They fit in out's 32 bytes together
  // with the terminator that EVP_EncodeBlock writes.
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// The relay's coroutines hold it by pointer: it owns their context, which goes first.
asio::awaitable<void> serve(ScriptedRelay::Impl* r, tcp::socket socket, std::size_t id) {
  auto t = asio::as_tuple(asio::use_awaitable);
  asio::streambuf head;
  // Bytes past the blank line may already be in head; they are kept as the start of the client's
  // frame data.
  auto [rec, n] = co_await asio::async_read_until(socket, head, "\r\n\r\n", t);
  if (rec) co_return;
  std::string request(asio::buffers_begin(head.data()), asio::buffers_begin(head.data()) + static_cast<std::ptrdiff_t>(n));
  head.consume(n);
  std::string in(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
  auto at = request.find("Sec-WebSocket-Key: ");
  // The key runs from the end of the 19-character header name to the end of that line.
  auto key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
  std::string out = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Accept: " + accept_for(key) + "\r\n\r\n";
  bool sent = false;
  // With after_upgrade, the script goes out in the same write as the 101 response.
  if (r->options.after_upgrade) {
    out += r->options.then;
    sent = true;
  }
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), t);
  (void)wn;
  if (wec) co_return;
  if (sent) r->update(id, [](ScriptedConnection& c) { c.sent = Clock::now(); });

  bool closed = false;
  std::size_t pos = 0;
  for (;;) {
    // Every whole frame of the client's so far.
    for (;;) {
      // A frame header needs two bytes. A length of 126 or 127 in the low seven bits means 2 or 8
      // further length bytes.
      if (in.size() - pos < 2) break;
      const auto b0 = static_cast<unsigned char>(in[pos]);
      const auto b1 = static_cast<unsigned char>(in[pos + 1]);
      std::size_t len = b1 & 0x7f;
      std::size_t hlen = 2;
      if (len == 126) hlen += 2;
      if (len == 127) hlen += 8;
      // The extra 4 bytes are the mask key every client frame is expected to carry. The unmasked
      // check below only records that as a failure.
      if (in.size() - pos < hlen + 4) break;
      if (len == 126) len = std::size_t(static_cast<unsigned char>(in[pos + 2])) << 8 | static_cast<unsigned char>(in[pos + 3]);
      if (len == 127) len = (std::size_t(be32(in, pos + 2)) << 32) | be32(in, pos + 6);
      if (in.size() - pos < hlen + 4 + len) break;
      std::string payload = in.substr(pos + hlen + 4, len);
      // Each payload byte is XORed with the mask key at pos + hlen, cycling every 4 bytes.
      for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ in[pos + hlen + i % 4]);
      pos += hlen + 4 + len;
      const unsigned op = b0 & 0x0f;
      // Problems are appended to failure as text, so a test can check that it is empty.
      r->update(id, [&](ScriptedConnection& c) {
        if (!(b1 & 0x80)) c.failure += "an unmasked frame; ";
        if (closed) c.failure += "a frame after the Close; ";
        // Binary and continuation payloads are joined into one string, so yamux frames split
        // across WebSocket frames read as one stream.
        if (op == 0x2 || op == 0x0) c.binary += payload;
        if (op == 0x8) {
          c.close_seen = Clock::now();
          // The close code is the first two payload bytes, big-endian; a Close with a shorter
          // payload leaves it unset.
          if (payload.size() >= 2) c.close_code = static_cast<std::uint16_t>(static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]));
        }
      });
      if (op == 0x8) closed = true;
    }
    // After the client's Close, the connection ends only with end_after_close. Otherwise it keeps
    // reading and flags any later frame.
    if (closed && r->options.end_after_close) break;
    // Until the script is sent, the Hello check runs after every read. It works on a copy taken
    // under the lock, because binary is written inside update.
    if (!sent) {
      std::string got;
      {
        std::lock_guard lock(r->mu);
        got = r->conns[id].binary;
      }
      if (holds_hello(got)) {
        // Without hello_ack, only then is sent, and even an empty then marks the script as sent.
        std::string script = (r->options.hello_ack ? hello_ack() : std::string()) + r->options.then;
        auto [sec, sn] = co_await asio::async_write(socket, asio::buffer(script), t);
        (void)sn;
        if (sec) break;
        sent = true;
        r->update(id, [](ScriptedConnection& c) { c.sent = Clock::now(); });
      }
    }
    char buf[16384];
    // A read error, including the client closing, ends the loop, and ended is then stamped.
    auto [ec, got] = co_await socket.async_read_some(asio::buffer(buf), t);
    if (ec) break;
    in.append(buf, got);
  }
  r->update(id, [](ScriptedConnection& c) { c.ended = Clock::now(); });
}

asio::awaitable<void> accept_loop(ScriptedRelay::Impl* r) {
  for (;;) {
    auto [ec, socket] = co_await r->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // Ends once the acceptor fails, for example when it is closed.
    if (ec) co_return;
    std::size_t id = 0;
    {
      std::lock_guard lock(r->mu);
      // The entry is added before serve starts, so no update can come before it exists.
      id = r->conns.size();
      r->conns.emplace_back();
      r->conns.back().accepted = Clock::now();
    }
    boost::system::error_code ignored;
    // Disables Nagle so that small scripted writes go out at once; a failure here is ignored.
    socket.set_option(tcp::no_delay(true), ignored);
    asio::co_spawn(r->ctx, serve(r, std::move(socket), id), asio::detached);
  }
}

}  // namespace

// Builds an unmasked server frame. Lengths under 126 go in the second byte, up to 65535 as 126
// plus two big-endian bytes, and larger as 127 plus eight. For example, a 300-byte payload gets 7e
// 01 2c.
std::string server_frame(unsigned char first, const std::string& payload) {
  std::string f(1, static_cast<char>(first));
  const auto n = payload.size();
  if (n < 126) {
    f += static_cast<char>(n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(126);
    f += static_cast<char>(n >> 8);
    f += static_cast<char>(n & 0xff);
  } else {
    f += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) f += static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return f + payload;
}

ScriptedRelay::ScriptedRelay(ScriptedRelayOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // accept_loop is queued before the thread calls run, so the context has work and run does not
  // return at once.
  asio::co_spawn(impl_->ctx, accept_loop(impl_.get()), asio::detached);
  impl_->thread = std::thread([r = impl_.get()] { r->ctx.run(); });
}

ScriptedRelay::~ScriptedRelay() {
  // stop makes run return without finishing pending coroutines. join then waits for the thread
  // before Impl, with its sockets and context, is destroyed.
  impl_->ctx.stop();
  impl_->thread.join();
}

std::string ScriptedRelay::url() const {
  return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/relay";
}

std::vector<ScriptedConnection> ScriptedRelay::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns;
}

// Polls every 5 ms until connection i exists and has ended, or until the limit passes. An index
// not yet accepted counts as not ended.
bool ScriptedRelay::wait_ended(std::size_t i, std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(impl_->mu);
      if (i < impl_->conns.size() && impl_->conns[i].ended) return true;
    }
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velmor_tunnel::testing
