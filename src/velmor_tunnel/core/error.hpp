#pragma once

#include <string>
#include <variant>

#include <boost/system/error_code.hpp>

#include "velmor_tunnel/core/io_error.hpp"
#include "velmor_tunnel/core/proto_error.hpp"

namespace velmor_tunnel {

// An error of the WebSocket client (including its TCP, TLS and name-resolution steps).
class WsError final : public ErrorSource {
 public:
  WsError() = default;
  explicit WsError(std::string message, boost::system::error_code ec = {})
      : message_(std::move(message)), code_(ec) {}
  static WsError from_code(const boost::system::error_code& ec) { return WsError(ec.message(), ec); }
  const boost::system::error_code& code() const noexcept { return code_; }
  std::string display() const override { return message_; }

 private:
  std::string message_;
  boost::system::error_code code_;
};

// An error of the yamux multiplexer. The code is one of the multiplexer's own error codes
// (mux::yamux::error) or the byte stream's I/O error code; the text is what it displays.
class MuxError final : public ErrorSource {
 public:
  MuxError() = default;
  explicit MuxError(boost::system::error_code ec) : code_(ec), message_(ec.message()) {}
  MuxError(boost::system::error_code ec, std::string message)
      : code_(ec), message_(std::move(message)) {}
  const boost::system::error_code& code() const noexcept { return code_; }
  std::string display() const override { return message_; }

 private:
  boost::system::error_code code_;
  std::string message_;
};

// The library's error: one variant per failing layer.
class TunnelError final : public ErrorSource {
 public:
  enum class Kind { Ws, Io, Mux, Proto, Refused, Closed };

  TunnelError(WsError e) : v_(std::move(e)) {}                   // NOLINT: conversions
  TunnelError(IoError e) : v_(std::move(e)) {}                   // NOLINT
  TunnelError(MuxError e) : v_(std::move(e)) {}                  // NOLINT
  TunnelError(proto::msg::ProtoError e) : v_(std::move(e)) {}    // NOLINT
  static TunnelError refused(std::string reason) { return TunnelError(Refused{std::move(reason)}); }
  static TunnelError closed(std::string reason) { return TunnelError(Closed{std::move(reason)}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // The text of Refused or Closed.
  const std::string& text() const;
  const WsError& ws() const { return std::get<WsError>(v_); }
  const IoError& io() const { return std::get<IoError>(v_); }
  const MuxError& mux() const { return std::get<MuxError>(v_); }
  const proto::msg::ProtoError& proto() const { return std::get<proto::msg::ProtoError>(v_); }

  std::string display() const override;
  const ErrorSource* source() const override;

 private:
  struct Refused { std::string text; };
  struct Closed { std::string text; };
  using Variant = std::variant<WsError, IoError, MuxError, proto::msg::ProtoError, Refused, Closed>;
  explicit TunnelError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

template <class T>
using TunnelResult = Result<T, TunnelError>;

}  // namespace velmor_tunnel
