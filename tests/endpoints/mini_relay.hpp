#pragma once
// A relay in miniature, in process: each end is a MuxHandle (the yamux client) over loopback
// TCP to a yamux server session driven here. Tests script the relay side directly, or bridge a
// client end to a device end (every stream the client opens is passed to the device).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/dial/connect.hpp"
#include "velmor_tunnel/mux/yamux/session.hpp"

namespace endpoints_test {

namespace yamux = velmor_tunnel::mux::yamux;

// The relay's side of one end's connection.
class RelaySide {
 public:
  struct State;
  explicit RelaySide(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // The next stream the end opened toward the relay.
  boost::asio::awaitable<yamux::Stream> accept();
  // A new stream toward the end (it arrives on the end's inbound queue).
  boost::asio::awaitable<yamux::Stream> open();
  // Sends GoAway; the end's session then ends.
  boost::asio::awaitable<void> go_away();

 private:
  std::shared_ptr<State> s_;
};

struct WiredEnd {
  velmor_tunnel::dial::RelayConnection conn;  // as the dialer would return it, ack ok
  yamux::Stream relay_control;                // the relay's side of the control stream
  RelaySide relay;
};

boost::asio::awaitable<WiredEnd> wire_end();

// Passes every stream the client end opens to the device end and copies both ways, forever.
boost::asio::awaitable<void> bridge(RelaySide client_side, RelaySide device_side);

}  // namespace endpoints_test
