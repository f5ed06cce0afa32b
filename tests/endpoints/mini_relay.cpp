/*
 * Builds the in-process relay. wire_end makes a loopback TCP pair, puts the end's MuxHandle on one
 * socket and a yamux server session on the other, and starts drive, which queues each inbound
 * stream in the shared State and cancels its arrived token. accept takes streams from that queue
 * or waits on the token. bridge accepts each stream the client end opens and pipes it into a new
 * stream opened toward the device end.
 */
#include "endpoints/mini_relay.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "endpoints/loopback.hpp"
#include "velmor_tunnel/mux/mux_handle.hpp"
#include "velmor_tunnel/core/pipe_streams.hpp"
#include "velmor_tunnel/core/tcp_byte_stream.hpp"

namespace asio = boost::asio;
using velmor_tunnel::CancellationToken;
using velmor_tunnel::TcpByteStream;

namespace endpoints_test {

// Shared by every copy of a RelaySide and by drive; mu guards accepted and arrived.
struct RelaySide::State {
  // control is taken from session, so session must be declared first, which keeps it initialised
  // before control.
  explicit State(std::unique_ptr<yamux::Session> s) : session(std::move(s)), control(session->control()) {}
  std::unique_ptr<yamux::Session> session;
  yamux::Control control;
  std::mutex mu;
  std::deque<yamux::Stream> accepted;
  CancellationToken arrived;  // replaced after each take
};

namespace {

// The server session moves only while asked for events.
asio::awaitable<void> drive(std::shared_ptr<RelaySide::State> s) {
  for (;;) {
    auto ev = co_await s->session->next_event();
    // The loop ends at the first event that is not an inbound stream, after which nothing more is
    // queued.
    if (ev.kind != yamux::SessionEvent::Kind::inbound) break;
    std::lock_guard lock(s->mu);
    s->accepted.push_back(std::move(*ev.stream));
    // Cancelling wakes every accept that is waiting on the current token.
    s->arrived.cancel();
  }
}

}  // namespace

asio::awaitable<yamux::Stream> RelaySide::accept() {
  for (;;) {
    // The token is copied under the lock, and the copy shares state, so a stream that arrives
    // after the unlock still wakes this waiter.
    CancellationToken arrived;
    {
      std::lock_guard lock(s_->mu);
      if (!s_->accepted.empty()) {
        auto st = std::move(s_->accepted.front());
        s_->accepted.pop_front();
        // The token is reset only once the queue is empty, so the next accept blocks until drive
        // cancels the new token.
        if (s_->accepted.empty()) s_->arrived = CancellationToken{};
        co_return st;
      }
      arrived = s_->arrived;
    }
    // After waking, the loop checks the queue again, because another accept may already have taken
    // the stream.
    co_await arrived.wait();
  }
}

asio::awaitable<yamux::Stream> RelaySide::open() {
  // A failed open becomes an exception carrying the error's display text.
  auto st = co_await s_->control.open_stream();
  if (!st) throw std::runtime_error("relay open: " + st.error().display());
  co_return std::move(*st);
}

asio::awaitable<void> RelaySide::go_away() { co_await s_->control.shutdown(); }

asio::awaitable<WiredEnd> wire_end() {
  auto ex = co_await asio::this_coro::executor;
  auto [near, far] = co_await tcp_pair();
  auto [handle, inbound] =
      velmor_tunnel::mux::MuxHandle::create(ex, std::make_unique<TcpByteStream>(std::move(near)));
  auto session = yamux::Session::create(ex, std::make_unique<TcpByteStream>(std::move(far)),
                                        yamux::Mode::server);
  auto state = std::make_shared<RelaySide::State>(std::move(session));
  asio::co_spawn(ex, drive(state), asio::detached);
  RelaySide relay(state);
  // The first stream the end opens is its control stream; drive is already running, so accept can
  // pick up the relay's side of it.
  auto control_stream = co_await handle.open();
  if (!control_stream) throw std::runtime_error("open control: " + control_stream.error().display());
  auto relay_control = co_await relay.accept();
  co_return WiredEnd{velmor_tunnel::dial::RelayConnection{std::move(*control_stream),
                                                          {true, std::nullopt, std::nullopt},
                                                          std::move(handle), std::move(inbound)},
                     std::move(relay_control), relay};
}

namespace {

asio::awaitable<void> pass(yamux::Stream from_client, RelaySide device_side) {
  auto to_device = co_await device_side.open();
  auto r = co_await velmor_tunnel::device::pipe_streams(
      std::make_unique<yamux::Stream>(std::move(from_client)),
      std::make_unique<yamux::Stream>(std::move(to_device)));
  (void)r;
}

}  // namespace

asio::awaitable<void> bridge(RelaySide client_side, RelaySide device_side) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Each stream gets its own detached pass, so streams are copied concurrently while this loop
    // waits for the next.
    auto s = co_await client_side.accept();
    asio::co_spawn(ex, pass(std::move(s), device_side), asio::detached);
  }
}

}  // namespace endpoints_test
