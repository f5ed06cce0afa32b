#pragma once
// The standard-input/output bridge of `stdio`: one relay stream on the process's console.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/client/console.hpp"
#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/mux/mux_handle.hpp"
#include "velmor_tunnel/mux/mux_stream.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"

namespace velmor_tunnel::client {

// Connects to the relay, opens one stream to the target and bridges it to standard input and
// output (bridge_console).
boost::asio::awaitable<TunnelResult<void>> run_stdio(std::string target_host, std::uint16_t target_port,
                                                     proto::msg::Protocol protocol, std::string relay_url,
                                                     std::string session_id, std::string token);

// Copies the console's input to the stream and the stream to the console's output until both
// directions have ended. The stream's end closes the output (its reader sees end of file)
// while the input goes on; the input's end half-closes the stream. The first I/O failure ends
// the bridge at once, and so does the end of the relay connection (mux's closed token), with
// the session's cause, once the output has what the stream still held. Returns only after its
// console calls have returned; a pending read of the input is cancelled for that.
boost::asio::awaitable<TunnelResult<void>> bridge_console(mux::MuxStream stream, mux::MuxHandle mux,
                                                          ConsoleFds fds = {});

}  // namespace velmor_tunnel::client
