#pragma once
// Beast closes a WebSocket through teardown() of the stream below it, found by argument-dependent
// lookup. The layers this library puts between Beast and the socket (the read buffer, the write
// queue) mark themselves with `hands_teardown_down` and pass it to their next layer.

#include <utility>

#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace velmor_tunnel::mux {

template <class Layer>
concept HandsTeardownDown = Layer::hands_teardown_down;

template <HandsTeardownDown Layer>
void teardown(boost::beast::role_type role, Layer& s, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

template <HandsTeardownDown Layer, class Handler>
void async_teardown(boost::beast::role_type role, Layer& s, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace velmor_tunnel::mux
