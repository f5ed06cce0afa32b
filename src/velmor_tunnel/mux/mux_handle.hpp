#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/byte_stream.hpp"
#include "velmor_tunnel/core/cancellation_token.hpp"
#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/mux/inbound.hpp"
#include "velmor_tunnel/mux/mux_stream.hpp"
#include "velmor_tunnel/mux/yamux/config.hpp"
#include "velmor_tunnel/mux/yamux/session.hpp"

namespace velmor_tunnel::mux {

class WsConnection;

// One relay connection's multiplexer handle. Copies share the session. Dropping every handle
// does not end the session (see close()).
class MuxHandle {
 public:
  // Starts a yamux client session over the WebSocket and spawns mux_driver. The config's
  // defaults are the relay connection's values; tests shorten its waits.
  static std::pair<MuxHandle, InboundReceiver> create(boost::asio::any_io_executor ex,
                                                      std::unique_ptr<WsConnection> ws,
                                                      yamux::Config config = {});
  // The same over any byte stream (tests, tools).
  static std::pair<MuxHandle, InboundReceiver> create(boost::asio::any_io_executor ex,
                                                      std::unique_ptr<ByteStream> transport,
                                                      yamux::Config config = {});

  // A new outbound stream, or TunnelError::Mux ("Session shutdown", ...).
  boost::asio::awaitable<TunnelResult<MuxStream>> open() const;
  // Queues GoAway and returns once it is queued; returns at once on an ended session.
  boost::asio::awaitable<void> close() const;
  // Completes once the session has ended (at once if it already has).
  boost::asio::awaitable<void> closed() const;
  const CancellationToken& closed_token() const { return closed_token_; }

 private:
  MuxHandle(CancellationToken t, yamux::Control c)
      : closed_token_(std::move(t)), control_(std::move(c)) {}
  CancellationToken closed_token_;
  yamux::Control control_;
};

// True when a stream operation failed because the stream's session had ended (the error's text
// is then the session's cause, or "Session shutdown" after a clean end).
bool ended_with_session(const IoError& e);

}  // namespace velmor_tunnel::mux
