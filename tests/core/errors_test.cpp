/*
 * Tests the display text and source chain of the error types. A TunnelError wraps websocket, io,
 * mux and protocol errors with a prefix and exposes the wrapped error as its source. refused and
 * closed add only text and have no source. ProtoError and IoError are also checked on their own.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "velmor_tunnel/core/error.hpp"

using namespace velmor_tunnel;
using proto::msg::CodecError;
using proto::msg::ProtoError;

// The prefixes are "websocket: ", "io: ", "mux: " and "protocol: ". Only wrapped errors have a
// source.
TEST(TunnelError, DisplayTextsAndSources) {
  struct Case {
    TunnelError err;
    std::string display;
    bool has_source;
  };
  const Case cases[] = {
      {WsError("URL error: unsupported scheme"), "websocket: URL error: unsupported scheme", true},
      {IoError::make(IoErrorKind::timed_out, "connect"), "io: connect", true},
      {MuxError({}, "Session shutdown"), "mux: Session shutdown", true},
      {ProtoError::too_large(70000), "protocol: message too large: 70000 bytes", true},
      {ProtoError::io(IoError::make(IoErrorKind::unexpected_eof, "early eof")),
       "protocol: io: early eof", true},
      {TunnelError::refused("no reason"), "relay refused: no reason", false},
      {TunnelError::closed("relay connection dropped"),
       "session closed by relay: relay connection dropped", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.display(), c.display);
    EXPECT_EQ(c.err.source() != nullptr, c.has_source) << c.display;
  }
}

// The chain runs from the TunnelError to a ProtoError ("io: early eof"), then to the IoError
// ("early eof"), and ends in nullptr.
TEST(TunnelError, SourceChainReachesTheIoError) {
  TunnelError e = ProtoError::io(IoError::make(IoErrorKind::unexpected_eof, "early eof"));
  const ErrorSource* s = e.source();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->display(), "io: early eof");
  ASSERT_NE(s->source(), nullptr);
  EXPECT_EQ(s->source()->display(), "early eof");
  EXPECT_EQ(s->source()->source(), nullptr);
}

TEST(ProtoError, DisplayTextsAndSources) {
  EXPECT_EQ(ProtoError::too_large(70000).display(), "message too large: 70000 bytes");
  EXPECT_EQ(ProtoError::too_large(70000).source(), nullptr);
  // 4294967295 is the largest 32-bit unsigned value and must print in full.
  EXPECT_EQ(ProtoError::too_large(4294967295u).display(), "message too large: 4294967295 bytes");
  EXPECT_EQ(ProtoError::encode(CodecError("x")).display(), "encode: x");
  // A decode error keeps the codec error as its source, with the same text.
  auto d = ProtoError::decode(CodecError("missing field `ok`"));
  EXPECT_EQ(d.display(), "decode: missing field `ok`");
  ASSERT_NE(d.source(), nullptr);
  EXPECT_EQ(d.source()->display(), "missing field `ok`");
}

// from_system maps an asio error_code to an IoErrorKind and keeps the system's message text.
// Wrapping it in a TunnelError adds "io: ".
TEST(IoError, SystemErrorsKeepTheirKindAndText) {
  auto e = IoError::from_system(boost::asio::error::make_error_code(boost::asio::error::connection_refused));
  EXPECT_EQ(e.kind(), IoErrorKind::connection_refused);
  EXPECT_EQ(e.display(), "Connection refused");
  auto made = IoError::make(IoErrorKind::write_zero, "write zero byte into writer");
  EXPECT_EQ(made.kind(), IoErrorKind::write_zero);
  EXPECT_EQ(TunnelError(made).display(), "io: write zero byte into writer");
}
