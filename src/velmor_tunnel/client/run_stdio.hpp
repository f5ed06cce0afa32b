#pragma once
// The standard-input/output bridge of `stdio`: one relay stream on the process's console.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"

namespace velmor_tunnel::client {

inline constexpr std::size_t STDIO_BUFFER_LEN = 8192;

// Connects to the relay, opens one stream to the target and copies standard input to it and
// it to standard output until both directions have ended.
boost::asio::awaitable<TunnelResult<void>> run_stdio(std::string target_host, std::uint16_t target_port,
                                                     proto::msg::Protocol protocol, std::string relay_url,
                                                     std::string session_id, std::string token);

}  // namespace velmor_tunnel::client
