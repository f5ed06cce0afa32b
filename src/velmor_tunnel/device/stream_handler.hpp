#pragma once
// One stream the relay handed to the device: pin check, connect to the target, copy.

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/device/session_info.hpp"
#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/mux/mux_stream.hpp"

namespace velmor_tunnel::device {

inline constexpr const char* REFUSED_TARGET_REASON = "target not permitted for this session";

// Reads the Open, refuses anything but the session's pinned target, connects to it, answers
// with OpenAck and copies. Refusals and unreachable targets are answered on the stream and
// count as success.
boost::asio::awaitable<TunnelResult<void>> handle_device_stream(mux::MuxStream stream,
                                                                const SessionInfo& info);

// The task of one inbound stream: runs handle_device_stream and logs its error at DEBUG.
boost::asio::awaitable<void> device_stream_task(mux::MuxStream stream, SessionInfo info);

}  // namespace velmor_tunnel::device
