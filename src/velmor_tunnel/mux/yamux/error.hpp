#pragma once

#include <type_traits>

#include <boost/system/error_code.hpp>

namespace velmor_tunnel::mux::yamux {

// The multiplexer's own error codes (category "yamux").
enum class Error {
  session_shutdown = 1,   // "Session shutdown"
  remote_go_away,         // "Go away message from the other side"
  streams_exhausted,      // "No more stream ids to issue"
  duplicate_stream,       // "Duplicate stream is opened inbound"
  keepalive_timeout,      // "keepalive timeout"
  protocol_error,         // "protocol error"
  bytes_remaining,        // "bytes remaining on stream"
  stream_reset,           // "stream reset"
  stream_closed,          // "stream closed"
  receive_window_exceeded,// "receive window exceeded"
  invalid_version,        // "invalid protocol version"
  invalid_frame_type,     // "invalid msg type"
};

const boost::system::error_category& category() noexcept;
boost::system::error_code make_error_code(Error e) noexcept;

}  // namespace velmor_tunnel::mux::yamux

template <>
struct boost::system::is_error_code_enum<velmor_tunnel::mux::yamux::Error> : std::true_type {};
