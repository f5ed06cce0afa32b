#pragma once

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/cancellation_token.hpp"
#include "velmor_tunnel/dial/connect.hpp"
#include "velmor_tunnel/device/session_info.hpp"
#include "velmor_tunnel/core/error.hpp"

namespace velmor_tunnel::device {

// Serves one relay connection as the device until Control Close, the stop token, the expiry,
// or the connection's end. Success means stopped or expired.
boost::asio::awaitable<TunnelResult<void>> serve_device_session(dial::RelayConnection conn,
                                                                const SessionInfo& info,
                                                                const CancellationToken& stop,
                                                                SessionStats& stats);

}  // namespace velmor_tunnel::device
