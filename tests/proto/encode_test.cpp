/*
 * Checks the MessagePack bodies that encode produces for each message type. It covers exact bytes
 * for worked examples, field order with absent optionals left out, the shortest integer and string
 * headers, and a round trip through decode. Expected bytes are built with the x, s and + helpers
 * and compared as hex text, so a mismatch prints as readable bytes.
 */
#include <gtest/gtest.h>

#include "proto/test_bytes.hpp"
#include "velmor_tunnel/proto/msg/codec.hpp"

using namespace velmor_tunnel::proto::msg;
using namespace velmor_tunnel::proto::testing;

namespace {

// Records a non-fatal failure with the error's text when encoding fails. The empty result it then
// returns makes the caller's byte comparison fail too, instead of stopping the whole test.
template <class M>
Bytes body_of(const M& m) {
  auto r = encode(m);
  EXPECT_TRUE(r.has_value()) << r.error().display();
  return r ? *r : Bytes{};
}

}  // namespace

TEST(Encode, WorkedExamples) {
  EXPECT_EQ(hex(body_of(OpenAck{true, {}})), "81 a2 6f 6b c3");
  const Bytes open = body_of(Open{"localhost", 22, Protocol::tcp, {}});
  // 49 bytes is the sum of 1 for the map header, 33 for the three keys with their fixstr headers
  // (12 + 12 + 9), 10 for the host, 1 for the port as a single fixint byte and 4 for the protocol.
  EXPECT_EQ(open.size(), 49u);
  EXPECT_EQ(hex(open), hex(x("83") + s("target_host") + s("localhost") + s("target_port") + x("16") +
                           s("protocol") + s("tcp")));
}

TEST(Encode, FieldsInOrderAndAbsentOptionalsLeftOut) {
  struct Case {
    const char* name;
    Bytes got;
    Bytes want;
  };
  // Each expected body lists its fields in one fixed order. The map header's count equals the
  // number of fields present, so an absent optional drops both its key and its value.
  const Case cases[] = {
      {"OpenAck refused without reason", body_of(OpenAck{false, {}}), x("81") + s("ok") + x("c2")},
      {"OpenAck with reason", body_of(OpenAck{false, "no route"}),
       x("82") + s("ok") + x("c2") + s("reason") + s("no route")},
      {"Open with source", body_of(Open{"db", 5432, Protocol::https, "10.0.0.1"}),
       x("84") + s("target_host") + s("db") + s("target_port") + x("cd 15 38") + s("protocol") +
           s("https") + s("source") + s("10.0.0.1")},
      {"Hello", body_of(Hello{1, Role::device, "sess", "tok"}),
       x("84") + s("version") + x("01") + s("role") + s("device") + s("session_id") + s("sess") +
           s("token") + s("tok")},
      {"HelloAck ok", body_of(HelloAck{true, {}, {}}), x("81") + s("ok") + x("c3")},
      {"HelloAck full", body_of(HelloAck{false, "bad token", "s1"}),
       x("83") + s("ok") + x("c2") + s("reason") + s("bad token") + s("session_id") + s("s1")},
      {"Control close, tag first", body_of(Control{{"expired"}}),
       x("82") + s("type") + s("close") + s("reason") + s("expired")},
  };
  // The case name is streamed so that a failure says which message differed.
  for (const auto& c : cases) EXPECT_EQ(hex(c.got), hex(c.want)) << c.name;
}

// Ports 0 to 127 fit one positive fixint byte, 128 to 255 take the uint8 form and larger ones the
// uint16 form. 65535 is the widest a uint16_t port can be.
TEST(Encode, ShortestIntegerForms) {
  struct Case {
    std::uint16_t port;
    const char* want;
  };
  const Case cases[] = {{0, "00"},          {127, "7f"},         {128, "cc 80"},
                        {255, "cc ff"},     {256, "cd 01 00"},   {65535, "cd ff ff"}};
  for (const auto& c : cases) {
    // An empty host keeps the prefix a fixed length, because its fixstr header is the single a0
    // byte. The port's bytes therefore start right after target_port and end where protocol
    // begins.
    const Bytes b = body_of(Open{"", c.port, Protocol::tcp, {}});
    const Bytes prefix = x("83") + s("target_host") + x("a0") + s("target_port");
    // Cuts off the known prefix and the fixed protocol suffix, leaving only the port's encoding
    // whatever its width.
    const Bytes port(b.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                     b.end() - static_cast<std::ptrdiff_t>((s("protocol") + s("tcp")).size()));
    EXPECT_EQ(hex(port), c.want) << c.port;
  }
}

// Each pair of lengths 31/32, 255/256 and 65535/65536 sits on the boundary where the header grows
// from fixstr to str 8, str 16 and str 32.
TEST(Encode, ShortestStringHeaders) {
  struct Case {
    std::size_t len;
    const char* header;
  };
  const Case cases[] = {{0, "a0"},          {31, "bf"},          {32, "d9 20"},      {255, "d9 ff"},
                        {256, "da 01 00"},  {65535, "da ff ff"}, {65536, "db 00 01 00 00"}};
  const Bytes prefix = x("82") + s("ok") + x("c3") + s("reason");
  for (const auto& c : cases) {
    const Bytes b = body_of(OpenAck{true, std::string(c.len, 'r')});
    // Keeps the subtraction below from wrapping when the body is shorter than expected.
    ASSERT_GE(b.size(), prefix.size() + c.len);
    // The header's width is whatever is left after the prefix and the len payload bytes. For
    // example, len 256 leaves 3 bytes, which hold da 01 00.
    const std::size_t header_len = b.size() - prefix.size() - c.len;
    EXPECT_EQ(hex(Bytes(b.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                        b.begin() + static_cast<std::ptrdiff_t>(prefix.size() + header_len))),
              c.header)
        << c.len;
  }
}

// Every message type is round-tripped, including a HelloAck with both optionals absent.
TEST(Encode, EveryMessageDecodesBackToItself) {
  const Hello hello{1, Role::client, "session-1", "secret"};
  const HelloAck ack{true, "fine", "session-1"};
  const Open open{"host.example", 443, Protocol::https, "192.0.2.7:5555"};
  const OpenAck oack{false, "connection refused"};
  const Control control{{"session expired"}};
  EXPECT_EQ(decode<Hello>(body_of(hello)).value(), hello);
  EXPECT_EQ(decode<HelloAck>(body_of(ack)).value(), ack);
  EXPECT_EQ(decode<HelloAck>(body_of(HelloAck{false, {}, {}})).value(), (HelloAck{false, {}, {}}));
  EXPECT_EQ(decode<Open>(body_of(open)).value(), open);
  EXPECT_EQ(decode<OpenAck>(body_of(oack)).value(), oack);
  EXPECT_EQ(decode<Control>(body_of(control)).value(), control);
}
