/*
 * Supplies the scaffolding for yamux tests: loopback TCP pairs, a driver task per session, and raw
 * frame helpers for hand-made peers. Each Driver shares a State of four channels with its spawned
 * drive() task. That task passes inbound streams to accept() and the first end or error event to
 * finished(). On exit it sends a null stream and a done token. stop() must be awaited so the
 * session is destroyed before the Driver goes away. Read helpers throw on failure instead of
 * returning the error.
 */
#include "yamux_support.hpp"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmor_tunnel::mux::yamux::testing {

namespace ip = asio::ip;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<std::pair<std::unique_ptr<TcpByteStream>, std::unique_ptr<TcpByteStream>>>
tcp_pair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the OS choose a free port, and local_endpoint() gives the port actually bound for
  // the connect below.
  ip::tcp::acceptor acc(ex, {ip::address_v4::loopback(), 0});
  ip::tcp::socket a(ex);
  // Connect and accept run at the same time; since async_connect yields no value, the && result is
  // just the accepted socket.
  auto b = co_await (a.async_connect(acc.local_endpoint(), asio::use_awaitable) &&
                     acc.async_accept(asio::use_awaitable));
  // Turning off Nagle's algorithm sends small frames at once, so a test does not wait on delayed
  // segments.
  a.set_option(ip::tcp::no_delay(true));
  b.set_option(ip::tcp::no_delay(true));
  co_return std::pair{std::make_unique<TcpByteStream>(std::move(a)),
                      std::make_unique<TcpByteStream>(std::move(b))};
}

asio::awaitable<std::unique_ptr<TcpByteStream>> tcp_connect(std::uint16_t port) {
  ip::tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({ip::address_v4::loopback(), port}, asio::use_awaitable);
  s.set_option(ip::tcp::no_delay(true));
  co_return std::make_unique<TcpByteStream>(std::move(s));
}

asio::awaitable<void> sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

struct Driver::State {
  // Inbound has room for 1<<20 streams, so drive()'s try_send has room to spare; each of the
  // others holds one token, and a try_send on a full channel is dropped.
  explicit State(const asio::any_io_executor& ex)
      : inbound(ex, 1 << 20), finished(ex, 1), stop(ex, 1), done(ex, 1) {}
  // A null stream marks the end of the inbound streams.
  asio::experimental::concurrent_channel<void(error_code, std::shared_ptr<Stream>)> inbound;
  asio::experimental::concurrent_channel<void(error_code, SessionEvent)> finished;
  asio::experimental::concurrent_channel<void(error_code)> stop;
  asio::experimental::concurrent_channel<void(error_code)> done;
};

namespace {

asio::awaitable<void> drive(std::shared_ptr<Driver::State> st, std::unique_ptr<Session> session) {
  for (;;) {
    // Whichever of the next session event and the stop signal comes first wins, and the other wait
    // is cancelled; index 1 means stop won.
    auto r = co_await (session->next_event() || st->stop.async_receive(asio::use_awaitable));
    if (r.index() == 1) {
      // A stop is reported as an end event with no stream.
      st->finished.try_send(error_code{}, SessionEvent{SessionEvent::Kind::end, std::nullopt, {}});
      break;
    }
    auto ev = std::get<0>(std::move(r));
    if (ev.kind == SessionEvent::Kind::inbound) {
      st->inbound.try_send(error_code{}, std::make_shared<Stream>(std::move(*ev.stream)));
      continue;
    }
    // Any kind other than inbound, such as an error or end, is reported once and ends the task.
    st->finished.try_send(error_code{}, std::move(ev));
    break;
  }
  // The session is destroyed before done is sent, so stop() returns only once the session is gone.
  session.reset();
  st->inbound.try_send(error_code{}, nullptr);
  st->done.try_send(error_code{});
}

}  // namespace

Driver::Driver(asio::any_io_executor ex, std::unique_ptr<Session> session)
    : s_(std::make_shared<State>(ex)), control_(session->control()) {
  // The task holds its own shared_ptr to State, so its channels stay valid even if the Driver is
  // destroyed first.
  asio::co_spawn(ex, drive(s_, std::move(session)), asio::detached);
}

Driver::~Driver() = default;

asio::awaitable<std::optional<Stream>> Driver::accept() {
  auto s = co_await s_->inbound.async_receive(asio::use_awaitable);
  if (!s) {
    // The end marker is put back so every later accept() also returns nullopt instead of waiting
    // forever.
    s_->inbound.try_send(error_code{}, nullptr);
    co_return std::nullopt;
  }
  co_return std::move(*s);
}

asio::awaitable<SessionEvent> Driver::finished() {
  auto ev = co_await s_->finished.async_receive(asio::use_awaitable);
  co_return ev;
}

asio::awaitable<void> Driver::stop() {
  s_->stop.try_send(error_code{});
  co_await s_->done.async_receive(asio::use_awaitable);
  // The done token is put back, so a second stop() call returns at once.
  s_->done.try_send(error_code{});
}

asio::awaitable<Pair> make_pair(Config client_config, Config server_config) {
  auto ex = co_await asio::this_coro::executor;
  auto [a, b] = co_await tcp_pair();
  Pair p;
  p.client = std::make_unique<Driver>(ex, Session::create(ex, std::move(a), Mode::client, client_config));
  p.server = std::make_unique<Driver>(ex, Session::create(ex, std::move(b), Mode::server, server_config));
  co_return p;
}

asio::awaitable<void> Pair::stop() {
  co_await client->stop();
  co_await server->stop();
}

std::vector<std::byte> frame(FrameType t, std::uint16_t f, std::uint32_t id, std::uint32_t len,
                             std::span<const std::byte> payload) {
  // The header's length comes from len, not from the payload size, so a test can send a header
  // whose length disagrees with its payload.
  std::vector<std::byte> out(HEADER_SIZE + payload.size());
  Header::make(t, f, id, len).encode(out.data());
  if (!payload.empty()) std::memcpy(out.data() + HEADER_SIZE, payload.data(), payload.size());
  return out;
}

std::vector<std::byte> data_frame(std::uint16_t f, std::uint32_t id, std::size_t n, std::byte fill) {
  std::vector<std::byte> payload(n, fill);
  return frame(FrameType::data, f, id, static_cast<std::uint32_t>(n), payload);
}

asio::awaitable<Header> read_header(ByteStream& s) {
  std::byte h[HEADER_SIZE];
  auto r = co_await read_exact(s, h);
  // An error is thrown rather than returned, ending the calling test coroutine with an exception.
  if (!r) throw std::runtime_error("read_header: " + r.error().display());
  co_return Header::decode(h);
}

asio::awaitable<Header> read_until(ByteStream& s, FrameType t) {
  for (;;) {
    auto h = co_await read_header(s);
    if (h.type == static_cast<std::uint8_t>(t)) co_return h;
    // Only data frames are followed by payload bytes; in other frame types the length field
    // carries a value, so nothing is skipped for them.
    if (h.type == static_cast<std::uint8_t>(FrameType::data) && h.length > 0) {
      std::vector<std::byte> skip(h.length);
      auto r = co_await read_exact(s, skip);
      if (!r) throw std::runtime_error("read_until: " + r.error().display());
    }
  }
}

std::vector<std::byte> bytes(std::string_view text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

std::vector<std::byte> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::byte> out(n);
  // A xorshift generator, so one seed always gives the same bytes; the +1 gives state 1 for seed
  // 0, since xorshift would otherwise stay at zero.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = std::byte(x & 0xff);
  }
  return out;
}

asio::awaitable<std::vector<std::byte>> read_to_end(ByteStream& s) {
  std::vector<std::byte> out;
  std::vector<std::byte> buf(65536);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) throw std::runtime_error("read_to_end: " + n.error().display());
    // A read of zero bytes marks the end of the stream.
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

}  // namespace velmor_tunnel::mux::yamux::testing
