/*
 * Tests write_msg and read_msg against the in-memory MemoryStream; they frame each encoded body
 * with its size as four big-endian bytes. Writing is checked for header, then body, then flush,
 * for completion of short writes, for the 65536-byte body limit and for stream failures. Reading
 * is checked for every message type split across small reads, the same limit, truncated or
 * malformed input, and extra bytes inside a body. Each coroutine call goes through run_op, which
 * drives it to completion on a one-thread context.
 */
#include <gtest/gtest.h>

#include <optional>

#include "proto/memory_stream.hpp"
#include "proto/test_bytes.hpp"
#include "support/run_async.hpp"
#include "velmor_tunnel/proto/msg/codec.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"

using namespace velmor_tunnel;
using namespace velmor_tunnel::proto::msg;
using namespace velmor_tunnel::proto::testing;
using velmor_tunnel::testing::run_async;

namespace {

// co_spawn needs a default-constructible result, which Result is not: carry it in an optional.
template <class F>
auto run_op(F op) {
  using R = typename decltype(op())::value_type;
  // op is captured by reference and stays alive because run_async runs the coroutine to completion
  // before run_op returns.
  auto wrapped = [&]() -> boost::asio::awaitable<std::optional<R>> { co_return co_await op(); };
  // The optional is engaged whenever run_async returns normally, since the completion handler
  // emplaces the value the coroutine produced.
  return *run_async(wrapped, 1);
}

template <class M>
ProtoResult<void> write(MemoryStream& s, const M& m) {
  // run_op calls this lambda to get the awaitable, so write_msg starts only inside the context.
  return run_op([&]() { return write_msg(s, m); });
}

template <class M>
ProtoResult<M> read(MemoryStream& s) {
  return run_op([&]() { return read_msg<M>(s); });
}

// Builds the framing expected from write_msg: the body's size as four big-endian bytes, then the
// body. For example, a 5-byte body gets 00 00 00 05.
Bytes frame(const Bytes& body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  return Bytes{std::byte(n >> 24), std::byte(n >> 16), std::byte(n >> 8), std::byte(n)} + body;
}

// An Open whose body is exactly `len` bytes (the host a str 16, port 22, no source).
Open open_of_body_len(std::size_t len) {
  // The fixed parts take 42 bytes: map header 1, keys 33, str 16 host header 3, port 1 and
  // protocol 4. len - 42 host bytes then make the body exactly len, as long as the host length
  // stays within str 16's range.
  return Open{std::string(len - 42, 'h'), 22, Protocol::tcp, {}};
}

}  // namespace

TEST(WriteMsg, WorkedExamplesHeaderThenBodyThenFlush) {
  MemoryStream s;
  ASSERT_TRUE(write(s, OpenAck{true, {}}).has_value());
  EXPECT_EQ(hex(s.output), "00 00 00 05 81 a2 6f 6b c3");
  // The header and the body go out as two separate writes, followed by exactly one flush.
  EXPECT_EQ(s.events, (std::vector<std::string>{"write 4", "write 5", "flush"}));

  MemoryStream o;
  ASSERT_TRUE(write(o, Open{"localhost", 22, Protocol::tcp, {}}).has_value());
  // 0x31 is 49, the size of this Open body.
  EXPECT_EQ(hex(o.output), hex(x("00 00 00 31 83") + raw("\xabtarget_host\xa9localhost\xabtarget_port") +
                               x("16") + raw("\xa8protocol\xa3tcp")));
}

TEST(WriteMsg, ShortWritesAreCompleted) {
  MemoryStream s;
  // With one byte accepted per write_some, write_msg has to keep writing until every header and
  // body byte is taken.
  s.write_chunk = 1;
  ASSERT_TRUE(write(s, OpenAck{false, "no"}).has_value());
  EXPECT_EQ(s.output, frame(encode(OpenAck{false, "no"}).value()));
  EXPECT_EQ(s.events.back(), "flush");
}

TEST(WriteMsg, LengthLimit) {
  MemoryStream at_limit;
  // Confirms the helper's arithmetic before relying on it. 65536 is the largest body the writer
  // accepts.
  ASSERT_EQ(encode(open_of_body_len(65536)).value().size(), 65536u);
  ASSERT_TRUE(write(at_limit, open_of_body_len(65536)).has_value());
  EXPECT_EQ(at_limit.output.size(), 4u + 65536u);
  // 65536 as a big-endian 32-bit length.
  EXPECT_EQ(hex(Bytes(at_limit.output.begin(), at_limit.output.begin() + 4)), "00 01 00 00");

  MemoryStream over;
  auto r = write(over, open_of_body_len(65537));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ProtoError::Kind::TooLarge);
  EXPECT_EQ(r.error().too_large_len(), 65537u);
  EXPECT_EQ(r.error().display(), "message too large: 65537 bytes");
  // The size check comes before any write, so nothing reaches the stream.
  EXPECT_TRUE(over.output.empty());
  EXPECT_TRUE(over.events.empty());  // not even a flush
}

TEST(WriteMsg, StreamFailures) {
  struct Case {
    const char* name;
    void (*setup)(MemoryStream&);
    IoErrorKind kind;
    const char* display;
  };
  // Each case fails at a different stage. A write that takes zero bytes is reported as write_zero,
  // while the write and flush errors pass the stream's own error through.
  const Case cases[] = {
      {"write takes nothing", [](MemoryStream& s) { s.write_takes_nothing = true; },
       IoErrorKind::write_zero, "io: write zero"},
      {"write fails", [](MemoryStream& s) { s.write_fails = true; }, IoErrorKind::broken_pipe,
       "io: broken pipe"},
      {"flush fails", [](MemoryStream& s) { s.flush_fails = true; }, IoErrorKind::other,
       "io: flush failed"},
  };
  for (const auto& c : cases) {
    MemoryStream s;
    c.setup(s);
    auto r = write(s, OpenAck{true, {}});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), ProtoError::Kind::Io) << c.name;
    EXPECT_EQ(r.error().io_error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(ReadMsg, EveryMessageBothWays) {
  // The program writes Hello, Open and OpenAck; the development relay writes HelloAck and Control.
  const Hello hello{1, Role::device, "sid", "tok"};
  const HelloAck hello_ack{true, {}, "sid"};
  const Open open{"10.0.0.5", 8080, Protocol::http, "me"};
  const OpenAck open_ack{false, "refused"};
  const Control control{{"expired"}};
  MemoryStream out;
  ASSERT_TRUE(write(out, hello).has_value());
  ASSERT_TRUE(write(out, hello_ack).has_value());
  ASSERT_TRUE(write(out, open).has_value());
  // OpenAck is written with write_open_ack, and reading it back with read<OpenAck> shows it frames
  // the same way as the others.
  ASSERT_TRUE(run_op([&]() { return write_open_ack(out, open_ack); }).has_value());
  ASSERT_TRUE(write(out, control).has_value());

  MemoryStream in(out.output);
  // Three bytes per read splits even the 4-byte header, so read_msg must keep reading until each
  // part is whole.
  in.read_chunk = 3;  // frames arrive in pieces
  EXPECT_EQ(read<Hello>(in).value(), hello);
  EXPECT_EQ(read<HelloAck>(in).value(), hello_ack);
  EXPECT_EQ(read<Open>(in).value(), open);
  EXPECT_EQ(read<OpenAck>(in).value(), open_ack);
  EXPECT_EQ(read<Control>(in).value(), control);
  // All five frames were consumed exactly, with nothing left over.
  EXPECT_EQ(in.unread(), 0u);
}

TEST(ReadMsg, LengthLimit) {
  // The read side accepts the same 65536-byte maximum.
  MemoryStream at_limit(frame(encode(open_of_body_len(65536)).value()));
  auto ok = read<Open>(at_limit);
  ASSERT_TRUE(ok.has_value()) << ok.error().display();
  EXPECT_EQ(ok->target_host.size(), 65536u - 42u);

  struct Case {
    const char* header;
    std::uint32_t len;
    const char* display;
  };
  const Case cases[] = {
      {"00 01 00 01", 65537, "message too large: 65537 bytes"},
      {"ff ff ff ff", 4294967295u, "message too large: 4294967295 bytes"},
  };
  for (const auto& c : cases) {
    // Sixteen body bytes follow the header to show that a too-large length is rejected before any
    // of the body is read.
    MemoryStream s(x(c.header) + repeat(0x00, 16));
    auto r = read<OpenAck>(s);
    ASSERT_FALSE(r.has_value()) << c.header;
    EXPECT_EQ(r.error().kind(), ProtoError::Kind::TooLarge) << c.header;
    EXPECT_EQ(r.error().too_large_len(), c.len) << c.header;
    EXPECT_EQ(r.error().display(), c.display) << c.header;
    EXPECT_EQ(s.unread(), 16u) << "the body stays unread";
  }
}

TEST(ReadMsg, Failures) {
  struct Case {
    const char* name;
    Bytes input;
    ProtoError::Kind kind;
    const char* display;
  };
  // Early end of stream anywhere in the header or body is an Io error. A body that is complete by
  // its length but too short for its value is a Decode error. For length 0, the bytes after the
  // header are never read as the body.
  const Case cases[] = {
      {"empty stream", x(""), ProtoError::Kind::Io, "io: early eof"},
      {"header cut after 2 bytes", x("00 00"), ProtoError::Kind::Io, "io: early eof"},
      {"body cut short", x("00 00 00 05 81 a2 6f"), ProtoError::Kind::Io, "io: early eof"},
      {"length 0", x("00 00 00 00 81 a2 6f 6b c3"), ProtoError::Kind::Decode,
       "decode: unexpected end of message body"},
      {"empty map", x("00 00 00 01 80"), ProtoError::Kind::Decode, "decode: missing field `ok`"},
      {"value cut by the frame", x("00 00 00 03 81 a2 6f 6b c3"), ProtoError::Kind::Decode,
       "decode: unexpected end of message body"},
  };
  for (const auto& c : cases) {
    MemoryStream s(c.input);
    auto r = read<OpenAck>(s);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
    // Only Io failures carry an io_error to inspect.
    if (c.kind == ProtoError::Kind::Io) {
      EXPECT_EQ(r.error().io_error().kind(), IoErrorKind::unexpected_eof) << c.name;
    }
  }
}

TEST(ReadMsg, BytesAfterTheValueInsideTheBodyAreIgnored) {
  // The first frame's length of 7 covers the OpenAck plus two extra bytes. Decoding stops after
  // the value, and the next read starts at the second frame, so the extras were consumed with
  // their body.
  MemoryStream s(x("00 00 00 07 81 a2 6f 6b c3 c0 c0") + frame(x("81 a2 6f 6b c2")));
  EXPECT_EQ(read<OpenAck>(s).value(), (OpenAck{true, {}}));
  EXPECT_EQ(read<OpenAck>(s).value(), (OpenAck{false, {}}));
}
