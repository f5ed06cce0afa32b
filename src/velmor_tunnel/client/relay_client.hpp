#pragma once
// The client end of a relay session: connecting with retry and opening forwarded streams.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/dial/connect.hpp"
#include "velmor_tunnel/mux/mux_handle.hpp"
#include "velmor_tunnel/mux/mux_stream.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"

namespace velmor_tunnel::client {

inline constexpr std::chrono::milliseconds CONNECT_RETRY_DEADLINE{20000};
inline constexpr std::chrono::milliseconds CONNECT_RETRY_PAUSE{500};
inline constexpr std::array<std::string_view, 2> RETRYABLE_REFUSALS{"unknown session", "not connected"};

struct RelayClient {
  std::string target_host;
  std::uint16_t target_port = 0;
  proto::msg::Protocol protocol = proto::msg::Protocol::tcp;
  mux::MuxStream control_stream;  // held open, never read or written again
  mux::MuxHandle mux;

  // Closes the multiplexer, which ends every stream of the connection.
  boost::asio::awaitable<void> close() const;
};

// Dials the relay as the client; a refusal whose reason contains one of RETRYABLE_REFUSALS
// (the relay does not know the session yet) is tried again after a pause until the deadline.
boost::asio::awaitable<TunnelResult<RelayClient>> connect_relay(
    std::string url, std::string session_id, std::string token, std::string target_host,
    std::uint16_t target_port, proto::msg::Protocol protocol);

// The retry timing of connect_relay; tests shorten it (and pass their own dial options).
struct ConnectRetry {
  std::chrono::milliseconds deadline = CONNECT_RETRY_DEADLINE;
  std::chrono::milliseconds pause = CONNECT_RETRY_PAUSE;
};
boost::asio::awaitable<TunnelResult<RelayClient>> connect_relay(
    std::string url, std::string session_id, std::string token, std::string target_host,
    std::uint16_t target_port, proto::msg::Protocol protocol, ConnectRetry retry,
    dial::DialOptions options = {});

// A stream after the Open/OpenAck handshake, carrying raw bytes both ways.
boost::asio::awaitable<TunnelResult<mux::MuxStream>> open_remote_stream(const RelayClient& client);

}  // namespace velmor_tunnel::client
