#include "velmor_tunnel/client/local_proxy.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/core/log.hpp"
#include "velmor_tunnel/core/pipe_streams.hpp"
#include "velmor_tunnel/core/tcp_byte_stream.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace velmor_tunnel::client {
namespace {

std::size_t random_start(std::size_t n) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

}  // namespace

asio::awaitable<void> pipe_local_connection(tcp::socket local, mux::MuxStream stream,
                                            tcp::endpoint peer) {
  auto copied = co_await device::pipe_streams(std::make_unique<TcpByteStream>(std::move(local)),
                                              std::make_unique<mux::MuxStream>(std::move(stream)));
  if (copied) {
    VT_LOG(log::Level::info, log::TARGET_CLIENT, "closed", log::field("peer", peer),
           log::field("up", copied->first), log::field("down", copied->second));
  } else {
    VT_LOG(log::Level::debug, log::TARGET_CLIENT, "closed: " + copied.error().display(),
           log::field("peer", peer));
  }
}

namespace {

enum Branch : std::size_t { accepted, stopped, relay_closed };

// The first ready entry, looking from a randomly chosen one on, so that none has priority;
// ready.size() when none is.
template <std::size_t N>
std::size_t first_ready(const std::array<bool, N>& ready) {
  const std::size_t start = random_start(N);
  for (std::size_t i = 0; i < N; ++i) {
    if (ready[(start + i) % N]) return (start + i) % N;
  }
  return N;
}

// Which token has fired, if either has.
std::optional<Branch> fired(const CancellationToken& stop, const RelayClient& client) {
  const std::array<bool, 2> ready = {stop.is_cancelled(), client.mux.closed_token().is_cancelled()};
  switch (first_ready(ready)) {
    case 0: return stopped;
    case 1: return relay_closed;
    default: return std::nullopt;
  }
}

TunnelResult<void> ended_by(Branch b) {
  if (b == stopped) return TunnelResult<void>{};
  return unexpected(TunnelError::closed("relay connection dropped"));
}

// Failures that concern the one connection being accepted, or a shortage that passes; the
// listener itself is sound and accepting again later works.
bool is_passing(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  return ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
         ec == errc::no_buffer_space || ec == errc::not_enough_memory ||
         ec == errc::connection_aborted || ec == errc::operation_not_permitted ||
         ec == errc::interrupted;
}

// Sleeps for `pause` unless a token fires first; returns the token that has fired, if any.
asio::awaitable<std::optional<Branch>> pause_watching(std::chrono::milliseconds pause,
                                                      const RelayClient& client,
                                                      const CancellationToken& stop) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, pause);
  auto [order, timer_ec, stop_ex, closed_ex] =
      co_await asio::experimental::make_parallel_group(
          timer.async_wait(asio::deferred),
          asio::co_spawn(ex, stop.wait(), asio::deferred),
          asio::co_spawn(ex, client.mux.closed(), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)timer_ec;
  (void)stop_ex;
  (void)closed_ex;
  co_return fired(stop, client);
}

// co_spawn needs a default-constructible result.
asio::awaitable<std::optional<TunnelResult<mux::MuxStream>>> handshake(const RelayClient& client) {
  auto stream = co_await open_remote_stream(client);
  co_return std::optional<TunnelResult<mux::MuxStream>>(std::move(stream));
}

}  // namespace

// The accept loop and the connections it pipes run on the relay connection's thread.
asio::awaitable<TunnelResult<void>> run_local_proxy(tcp::acceptor listener,
                                                    const RelayClient& client,
                                                    CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code ec;
  auto listen = listener.local_endpoint(ec);
  if (ec) co_return unexpected(TunnelError(IoError::from_system(ec)));
  VT_LOG(log::Level::info, log::TARGET_CLIENT, "local proxy listening",
         log::field("listen", listen),
         log::field("target", client.target_host + ":" + std::to_string(client.target_port)));

  auto retry_pause = ACCEPT_RETRY_PAUSE_FIRST;
  bool retrying = false;
  for (;;) {
    tcp::endpoint peer;
    // All three results come back, not only the winner's, so a connection accepted in the same
    // moment as another wake-up is never dropped unseen.
    auto [order, accept_ec, socket, stop_ex, closed_ex] =
        co_await asio::experimental::make_parallel_group(
            listener.async_accept(peer, asio::deferred),
            asio::co_spawn(ex, stop.wait(), asio::deferred),
            asio::co_spawn(ex, client.mux.closed(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)stop_ex;
    (void)closed_ex;
    const std::array<bool, 3> ready = {accept_ec != asio::error::operation_aborted,
                                       stop.is_cancelled(),
                                       client.mux.closed_token().is_cancelled()};
    const std::size_t taken = first_ready(ready);
    if (taken == ready.size()) continue;
    if (taken != accepted) co_return ended_by(static_cast<Branch>(taken));

    if (accept_ec) {
      if (!is_passing(accept_ec)) co_return unexpected(TunnelError(IoError::from_system(accept_ec)));
      // Out of descriptors the listener stays readable and every accept fails at once: pause,
      // and say so once per run of failures, not per attempt.
      if (!retrying) {
        VT_LOG(log::Level::warn, log::TARGET_CLIENT, "accept failed, retrying",
               log::field("error", TunnelError(IoError::from_system(accept_ec)).display()));
        retrying = true;
      }
      auto woken = co_await pause_watching(retry_pause, client, stop);
      if (woken) co_return ended_by(*woken);
      retry_pause = std::min(retry_pause * 2, ACCEPT_RETRY_PAUSE_MAX);
      continue;
    }
    retrying = false;
    retry_pause = ACCEPT_RETRY_PAUSE_FIRST;

    socket.set_option(tcp::no_delay(true), ec);  // a failure only costs latency
    // The handshake runs here, before the next accept: connections are opened one at a time in
    // the order they were accepted. A device end that never answers must not hold off the stop
    // or the relay's end, so both are watched; the loser is cancelled, which drops its stream.
    auto [hs_order, hs_ex, opened, hs_stop_ex, hs_closed_ex] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, handshake(client), asio::deferred),
            asio::co_spawn(ex, stop.wait(), asio::deferred),
            asio::co_spawn(ex, client.mux.closed(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)hs_stop_ex;
    (void)hs_closed_ex;
    if (hs_order[0] != 0) {
      if (auto woken = fired(stop, client)) co_return ended_by(*woken);
      continue;  // the loop itself is being cancelled: its next wait ends it
    }
    if (hs_ex) std::rethrow_exception(hs_ex);
    auto& stream = *opened;
    if (!stream) {
      VT_LOG(log::Level::warn, log::TARGET_CLIENT, "open failed: " + stream.error().display(),
             log::field("peer", peer));
      continue;  // the socket is dropped, which closes the local connection
    }
    asio::co_spawn(ex, pipe_local_connection(std::move(socket), std::move(*stream), peer),
                   asio::detached);
  }
}

}  // namespace velmor_tunnel::client
