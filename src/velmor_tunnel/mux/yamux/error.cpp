/*
 * Gives the multiplexer's Error enum a Boost.System error category named "yamux", so that each
 * Error value converts implicitly to an error_code through make_error_code. category() hands out
 * one function-local static instance, so every code made here shares the same category object.
 */
#include "velmor_tunnel/mux/yamux/error.hpp"

#include <string>

namespace velmor_tunnel::mux::yamux {

namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "yamux"; }
  std::string message(int ev) const override {
    switch (static_cast<Error>(ev)) {
      case Error::session_shutdown: return "Session shutdown";
      case Error::remote_go_away: return "Go away message from the other side";
      case Error::streams_exhausted: return "No more stream ids to issue";
      case Error::duplicate_stream: return "Duplicate stream is opened inbound";
      case Error::keepalive_timeout: return "keepalive timeout";
      case Error::protocol_error: return "protocol error";
      case Error::bytes_remaining: return "bytes remaining on stream";
      case Error::stream_reset: return "stream reset";
      case Error::stream_closed: return "stream closed";
      case Error::receive_window_exceeded: return "receive window exceeded";
      case Error::invalid_version: return "invalid protocol version";
      case Error::invalid_frame_type: return "invalid msg type";
    }
    // Reached for any integer that is not a listed Error, since the switch has no default case.
    return "unknown yamux error";
  }
};

}  // namespace

const boost::system::error_category& category() noexcept {
  static const Category c;
  return c;
}

// The enum's value becomes the code's value: Error::stream_reset, for example, gives code 8 in
// this category.
boost::system::error_code make_error_code(Error e) noexcept {
  return {static_cast<int>(e), category()};
}

}  // namespace velmor_tunnel::mux::yamux
