#include "velmor_tunnel/device/device_session.hpp"

#include <algorithm>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "velmor_tunnel/core/clock.hpp"
#include "velmor_tunnel/device/stream_handler.hpp"
#include "velmor_tunnel/mux/mux_handle.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"

namespace asio = boost::asio;
namespace msg = velmor_tunnel::proto::msg;
using namespace asio::experimental::awaitable_operators;

namespace velmor_tunnel::device {
namespace {

// The one read of the next Control message, kept across the loop's passes: it runs as a task
// of its own and hands its result over here, so a lost race never loses bytes of a frame.
struct ControlRead {
  CancellationToken done;       // cancelled once `result` is set
  CancellationToken abandoned;  // the loop has ended; drop the control stream
  std::mutex mu;
  std::optional<msg::ProtoResult<msg::Control>> result;
};

asio::awaitable<void> read_into(std::shared_ptr<ControlRead> read, mux::MuxStream& stream) {
  auto r = co_await msg::read_msg<msg::Control>(stream);
  std::lock_guard lock(read->mu);
  read->result.emplace(std::move(r));
}

asio::awaitable<void> control_read_task(std::shared_ptr<ControlRead> read, mux::MuxStream stream) {
  co_await (read_into(read, stream) || read->abandoned.wait());
  read->done.cancel();
}

// The session's end on the monotonic clock; a far-off expiry waits "forever" instead of
// overflowing the clock.
std::chrono::steady_clock::time_point expiry_of(std::uint64_t expires_at) {
  const std::uint64_t now = unix_now_secs();
  const std::uint64_t left = expires_at > now ? expires_at - now : 0;
  constexpr std::uint64_t cap = 100ull * 365 * 24 * 3600;
  if (left > cap) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::seconds(left);
}

constexpr std::chrono::milliseconds CONTROL_READ_GRACE{5};

IoError reset(const char* text) { return IoError::make(IoErrorKind::connection_reset, text); }

// A control read that failed because the yamux session ended: the session ended under the
// loop, whichever of the two wakes it first.
bool cut_off_by_session_end(const msg::ProtoError& e) {
  return e.kind() == msg::ProtoError::Kind::Io && mux::ended_with_session(e.io_error());
}

}  // namespace

// The session's loop and the streams it serves run on the relay connection's thread.
asio::awaitable<TunnelResult<void>> serve_device_session(dial::RelayConnection conn,
                                                         const SessionInfo& info,
                                                         const CancellationToken& stop,
                                                         SessionStats& stats) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer expiry(ex, expiry_of(info.expires_at));
  auto control = std::make_shared<ControlRead>();
  asio::co_spawn(ex, control_read_task(control, std::move(conn.control_stream)), asio::detached);
  // However the loop ends, the control read ends with it and releases the control stream.
  struct Abandon {
    std::shared_ptr<ControlRead> read;
    ~Abandon() { read->abandoned.cancel(); }
  } abandon{control};

  for (;;) {
    auto [order, control_ex, stop_ex, expiry_ec, closed_ex, inbound_ex, inbound] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, control->done.wait(), asio::deferred),
            asio::co_spawn(ex, stop.wait(), asio::deferred),
            expiry.async_wait(asio::deferred),
            asio::co_spawn(ex, conn.mux.closed(), asio::deferred),
            asio::co_spawn(ex, conn.inbound.receive(), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    (void)control_ex;
    (void)stop_ex;
    (void)expiry_ec;
    (void)closed_ex;

    const bool stopping =
        stop.is_cancelled() || std::chrono::steady_clock::now() >= expiry.expiry();
    if (stopping && !control->done.is_cancelled()) {
      // A Control frame already received may still be on its way through the reader task;
      // give it a moment so that it wins, as the earlier event must.
      asio::steady_timer grace(ex, CONTROL_READ_GRACE);
      co_await (control->done.wait() || grace.async_wait(asio::use_awaitable));
    }
    // Fixed priority: whatever else is ready, the earlier event in this list wins.
    if (control->done.is_cancelled()) {
      std::lock_guard lock(control->mu);
      if (!control->result) co_return unexpected(TunnelError(reset("mux closed")));
      auto& r = *control->result;
      if (!r && cut_off_by_session_end(r.error())) co_return unexpected(TunnelError(reset("mux closed")));
      if (!r) co_return unexpected(TunnelError(std::move(r).error()));
      co_return unexpected(TunnelError::closed(std::move(r->close.reason)));
    }
    if (stopping) {
      co_await conn.mux.close();
      co_return TunnelResult<void>{};
    }
    if (conn.mux.closed_token().is_cancelled()) {
      co_return unexpected(TunnelError(reset("mux closed")));
    }
    if (inbound_ex) continue;  // the receive lost the race; nothing was taken
    if (!inbound) co_return unexpected(TunnelError(reset("inbound closed")));
    ++stats.streams_opened;
    asio::co_spawn(ex, device_stream_task(std::move(*inbound), info), asio::detached);
  }
}

}  // namespace velmor_tunnel::device
