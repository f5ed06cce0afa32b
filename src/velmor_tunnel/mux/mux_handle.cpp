#include "velmor_tunnel/mux/mux_handle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "velmor_tunnel/core/log.hpp"
#include "velmor_tunnel/mux/inbound_queue.hpp"
#include "velmor_tunnel/mux/ws_byte_stream.hpp"
#include "velmor_tunnel/mux/yamux/error.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::mux {
namespace {

// The only code that drives the session: while it waits for room in the queue it does not ask
// the session for anything, which holds the whole relay connection still. Only a close gets
// through meanwhile; the session's end then releases the wait.
asio::awaitable<void> mux_driver(std::unique_ptr<yamux::Session> session,
                                 std::shared_ptr<detail::InboundQueue> queue, CancellationToken closed) {
  using Sent = detail::InboundQueue::Sent;
  for (;;) {
    auto ev = co_await session->next_event();
    if (ev.kind == yamux::SessionEvent::Kind::inbound) {
      auto sent = co_await queue->send(std::move(*ev.stream));
      if (sent == Sent::receiver_gone) break;
      continue;  // queued, or dropped by the session's end, which the next event reports
    }
    if (ev.kind == yamux::SessionEvent::Kind::error) {
      VT_LOG(log::Level::debug, log::TARGET_MUX, "yamux session error: " + ev.error.display());
    }
    break;
  }
  closed.cancel();
  session.reset();
  queue->close_sender();
}

}  // namespace

std::pair<MuxHandle, InboundReceiver> MuxHandle::create(asio::any_io_executor ex,
                                                        std::unique_ptr<WsConnection> ws,
                                                        yamux::Config config) {
  return create(std::move(ex), std::make_unique<WsByteStream>(std::move(ws)), config);
}

std::pair<MuxHandle, InboundReceiver> MuxHandle::create(asio::any_io_executor ex,
                                                        std::unique_ptr<ByteStream> transport,
                                                        yamux::Config config) {
  auto queue = std::make_shared<detail::InboundQueue>();
  auto session = yamux::Session::create(ex, std::move(transport), yamux::Mode::client, config,
                                        [queue] { queue->end_of_session(); });
  auto control = session->control();
  CancellationToken closed;
  asio::co_spawn(ex, mux_driver(std::move(session), queue, closed), asio::detached);
  return {MuxHandle(std::move(closed), std::move(control)), InboundReceiver(std::move(queue))};
}

asio::awaitable<TunnelResult<MuxStream>> MuxHandle::open() const {
  auto control = control_;
  auto r = co_await control.open_stream();
  if (!r) co_return unexpected(TunnelError(std::move(r).error()));
  co_return std::move(*r);
}

asio::awaitable<void> MuxHandle::close() const {
  auto control = control_;
  if (control.is_closed()) co_return;
  co_await control.shutdown();
}

asio::awaitable<void> MuxHandle::closed() const { co_await closed_token_.wait(); }

bool ended_with_session(const IoError& e) {
  return e.code() == yamux::make_error_code(yamux::Error::session_shutdown);
}

}  // namespace velmor_tunnel::mux
