/*
 * Checks the yamux frame header against hand-written wire bytes, and the error category's texts.
 * Each header case is encoded into a 12-byte buffer, compared byte by byte with its expected wire
 * form, then decoded back and compared with the original Header. Each Error value becomes an
 * error_code whose message and category name must match fixed strings.
 */
#include <array>

#include <gtest/gtest.h>

#include "velmor_tunnel/mux/yamux/error.hpp"
#include "velmor_tunnel/mux/yamux/frame.hpp"

namespace velmor_tunnel::mux::yamux {
namespace {

struct HeaderCase {
  Header header;
  std::array<unsigned char, 12> wire;
};

TEST(YamuxFrame, HeaderEncodesBigEndianAndDecodesBack) {
  // The layout these cases fix: one version byte, one type byte, two bytes of flags, four of
  // stream id and four of length, all big-endian. For example, the last case puts FIN|RST into
  // bytes 2–3 as 00 0c and the length 0x80000000 as 80 00 00 00.
  const HeaderCase cases[] = {
      {Header::make(FrameType::data, 0, 1, 5), {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
      {Header::make(FrameType::window_update, flags::SYN, 3, 0), {0, 1, 0, 1, 0, 0, 0, 3, 0, 0, 0, 0}},
      {Header::make(FrameType::ping, flags::ACK, 0, 0x01020304), {0, 2, 0, 2, 0, 0, 0, 0, 1, 2, 3, 4}},
      {Header::make(FrameType::go_away, 0, 0, 1), {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {Header::make(FrameType::window_update, flags::FIN | flags::RST, 0xfffffffe, 0x80000000),
       {0, 1, 0, 0x0c, 0xff, 0xff, 0xff, 0xfe, 0x80, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::array<std::byte, HEADER_SIZE> out{};
    c.header.encode(out.data());
    for (std::size_t i = 0; i < HEADER_SIZE; ++i) {
      EXPECT_EQ(static_cast<unsigned>(out[i]), c.wire[i]) << "byte " << i;
    }
    // Decoding the encoder's own output must give back an equal Header, so the two directions
    // cannot drift apart unnoticed.
    EXPECT_EQ(Header::decode(out.data()), c.header);
  }
}

TEST(YamuxFrame, ErrorTexts) {
  const std::pair<Error, const char*> cases[] = {
      {Error::session_shutdown, "Session shutdown"},
      {Error::remote_go_away, "Go away message from the other side"},
      {Error::streams_exhausted, "No more stream ids to issue"},
      {Error::duplicate_stream, "Duplicate stream is opened inbound"},
      {Error::bytes_remaining, "bytes remaining on stream"},
      {Error::keepalive_timeout, "keepalive timeout"},
  };
  for (auto [e, text] : cases) {
    auto ec = make_error_code(e);
    EXPECT_EQ(ec.message(), text);
    EXPECT_STREQ(ec.category().name(), "yamux");
  }
}

}  // namespace
}  // namespace velmor_tunnel::mux::yamux
