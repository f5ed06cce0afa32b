// The frame reader over byte tables: however the bytes are cut into reads and however little
// room the reader of the payload has, the same payloads, control frames and faults come out.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmor_tunnel/mux/ws_frame_reader.hpp"

namespace velmor_tunnel::testing {
namespace {

using mux::FrameReader;
using mux::WsRole;
using mux::WsStep;

std::string be(std::uint64_t v, int bytes) {
  std::string s;
  for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}

const std::string KEY = "\x11\x22\x33\x44";

// One frame with this first byte, in the shortest length form; masked with KEY when asked.
std::string frame(unsigned char first, const std::string& payload, bool masked = false) {
  std::string f(1, static_cast<char>(first));
  const unsigned char m = masked ? 0x80 : 0;
  const auto n = payload.size();
  if (n < 126) {
    f += static_cast<char>(m | n);
  } else if (n <= 0xffff) {
    f += static_cast<char>(m | 126);
    f += be(n, 2);
  } else {
    f += static_cast<char>(m | 127);
    f += be(n, 8);
  }
  if (!masked) return f + payload;
  f += KEY;
  for (std::size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ KEY[i % 4]);
  return f;
}

std::string binary(const std::string& p) { return frame(0x82, p); }
std::string close_with(std::uint16_t code, const std::string& reason = "") { return frame(0x88, be(code, 2) + reason); }

std::string filler(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// What came out of a run of the reader.
struct Seen {
  std::string data;                // the Binary payloads in a row
  int messages = 0;                // Binary messages ended
  std::vector<std::string> pings;  // their payloads
  int pongs = 0;
  bool closed = false;
  std::optional<std::uint16_t> close_code;
  std::string fault;
  std::uint16_t fault_code = 0;

  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{data " << s.data.size() << " bytes, messages " << s.messages << ", pings " << s.pings.size()
            << ", pongs " << s.pongs << ", closed " << s.closed << ", code "
            << (s.close_code ? std::to_string(*s.close_code) : "-") << ", fault '" << s.fault << "' "
            << s.fault_code << "}";
}

std::span<std::byte> bytes_of(std::string& s, std::size_t from) {
  return {reinterpret_cast<std::byte*>(s.data()) + from, s.size() - from};
}

// Feeds the wire bytes in the pieces cut at `cuts`, as a connection does: unread bytes stay at
// the front of its buffer, and each Binary payload is taken at most `room` bytes at a time.
Seen run(WsRole role, const std::string& wire, const std::vector<std::size_t>& cuts, std::size_t room,
         std::uint64_t max_message = mux::WS_MAX_MESSAGE) {
  FrameReader reader(role, max_message);
  Seen seen;
  std::string buf;
  std::size_t begin = 0;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : wire.size();
    buf.erase(0, begin);
    begin = 0;
    buf += wire.substr(from, to - from);
    from = to;
    for (;;) {
      const bool ready = reader.binary_ready(bytes_of(buf, begin));
      auto step = reader.next(bytes_of(buf, begin));
      begin += step.used;
      // Ready means payload at once (or the fault that a peeked header cannot show).
      if (ready) {
        EXPECT_TRUE(step.kind == WsStep::Kind::binary || step.kind == WsStep::Kind::fault);
      }
      if (step.kind == WsStep::Kind::need_more) break;
      if (step.kind == WsStep::Kind::binary) {
        const std::size_t n = std::min(room, step.payload.size());
        seen.data.append(reinterpret_cast<const char*>(step.payload.data()), n);
        reader.consume(n);
        begin += n;
        if (n == step.payload.size() && step.message_end) ++seen.messages;
        continue;
      }
      const std::string payload(reinterpret_cast<const char*>(step.payload.data()), step.payload.size());
      switch (step.kind) {
        case WsStep::Kind::ping: seen.pings.push_back(payload); continue;
        case WsStep::Kind::pong: ++seen.pongs; continue;
        case WsStep::Kind::close:
          seen.closed = true;
          seen.close_code = step.close_code;
          return seen;
        default:
          seen.fault = step.fault;
          seen.fault_code = step.fault_code;
          return seen;
      }
    }
  }
  return seen;
}

// Where to cut a wire in two: at every byte boundary, or for a long wire around its ends and at
// a stride through its middle (every boundary of a long payload would take minutes).
std::vector<std::size_t> cut_points(std::size_t size) {
  std::vector<std::size_t> at;
  for (std::size_t i = 1; i < size; ++i) {
    if (size <= 1024 || i < 400 || size - i < 400 || i % 997 == 0) at.push_back(i);
  }
  return at;
}

// The whole table of cuts: once in one piece, then cut in two at every boundary, and in pieces
// of a byte (of 7 bytes for a long wire); with ample room and with little (3 bytes, 1000 for a
// long wire).
void expect_everywhere(WsRole role, const std::string& wire, const Seen& want, std::uint64_t max = mux::WS_MAX_MESSAGE) {
  const std::size_t small_room = wire.size() <= 1024 ? 3 : 1000;
  for (std::size_t room : {std::size_t{1} << 20, small_room}) {
    EXPECT_EQ(run(role, wire, {}, room, max), want) << "whole, room " << room;
    for (std::size_t cut : cut_points(wire.size())) {
      EXPECT_EQ(run(role, wire, {cut}, room, max), want) << "cut at " << cut << ", room " << room;
    }
  }
  const std::size_t step = wire.size() <= 1024 ? 1 : 7;
  std::vector<std::size_t> pieces;
  for (std::size_t i = step; i < wire.size(); i += step) pieces.push_back(i);
  EXPECT_EQ(run(role, wire, pieces, 2, max), want) << "in small pieces";
}

struct GoodCase {
  const char* name;
  std::string wire;
  Seen want;
};

TEST(WsFrameReader, PayloadsAndControlFramesHoweverTheBytesArrive) {
  const std::string mid = filler(300);
  const std::string big = filler(70000);
  const GoodCase cases[] = {
      {"two messages", binary("abc") + binary("defg"), {.data = "abcdefg", .messages = 2}},
      {"an empty message between two", binary("a") + binary("") + binary("b"), {.data = "ab", .messages = 3}},
      {"Text, Ping and Pong among them",
       binary("1") + frame(0x81, "t\xc3\xa9xt") + frame(0x89, "p!") + frame(0x8A, "") + binary("2"),
       {.data = "12", .messages = 2, .pings = {"p!"}, .pongs = 1}},
      {"a fragmented message with a Ping between its fragments",
       frame(0x02, "2a") + frame(0x89, "") + frame(0x00, "") + frame(0x80, "2b"),
       {.data = "2a2b", .messages = 1, .pings = {""}}},
      {"Text cut inside a UTF-8 sequence between fragments", frame(0x01, "a\xe2\x82") + frame(0x80, "\xac") + binary("x"),
       {.data = "x", .messages = 1}},
      {"the 16-bit and 64-bit length forms", binary(mid) + binary(big),
       {.data = mid + big, .messages = 2}},
      {"a Close with code and reason ends it", binary("z") + close_with(1000, "bye") + binary("late"),
       {.data = "z", .messages = 1, .closed = true, .close_code = 1000}},
      {"an empty Close", frame(0x88, ""), {.closed = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_everywhere(WsRole::client, c.wire, c.want);
  }
}

TEST(WsFrameReader, TheServerUnmasksTheClientsFrames) {
  const std::string mid = filler(301);
  const std::string wire = frame(0x82, "abcde", true) + frame(0x89, "pi", true) + frame(0x02, mid, true) +
                           frame(0x80, "xyz", true) + frame(0x81, "ok", true) + frame(0x88, be(1001, 2), true);
  expect_everywhere(WsRole::server, wire,
                    {.data = "abcde" + mid + "xyz", .messages = 2, .pings = {"pi"}, .closed = true, .close_code = 1001});
}

struct BadCase {
  const char* name;
  std::string wire;  // after a valid message "ok"
  std::string fault;
  std::uint16_t code;
  std::string data_before = "";  // payload of a fragment that came before the fault
};

std::vector<BadCase> bad_frames() {
  const std::string many(126, 'x');
  std::vector<BadCase> cases = {
      {"a masked frame", frame(0x82, "x", true), "masked frame from the server", 1002},
      {"RSV1 set", frame(0xC2, "x"), "frame with reserved bits set", 1002},
      {"RSV2 set", frame(0xA2, "x"), "frame with reserved bits set", 1002},
      {"RSV3 set", frame(0x92, "x"), "frame with reserved bits set", 1002},
      {"opcode 3", frame(0x83, ""), "reserved opcode 3", 1002},
      {"opcode 7", frame(0x87, ""), "reserved opcode 7", 1002},
      {"opcode 0xB", frame(0x8B, ""), "reserved opcode 11", 1002},
      {"opcode 0xF", frame(0x8F, ""), "reserved opcode 15", 1002},
      {"125 bytes in the 16-bit form", std::string("\x82\x7e\x00\x7d", 4) + std::string(125, 'x'),
       "length not in its shortest form", 1002},
      {"65535 bytes in the 64-bit form", std::string("\x82\x7f", 2) + be(65535, 8), "length not in its shortest form",
       1002},
      {"a 64-bit length with its top bit set", std::string("\x82\x7f", 2) + be(0x8000000000000001ULL, 8),
       "64-bit length with its top bit set", 1002},
      {"a Ping of 126 bytes", frame(0x89, many), "control frame longer than 125 bytes", 1002},
      {"a Close of 126 bytes", frame(0x88, be(1000, 2) + std::string(124, 'x')), "control frame longer than 125 bytes",
       1002},
      {"a fragmented Ping", frame(0x09, "") + frame(0x80, ""), "fragmented control frame", 1002},
      {"a continuation without a start", frame(0x80, "x"), "continuation frame outside a fragmented message", 1002},
      {"a new message inside a fragmented one", frame(0x02, "a") + binary("b"),
       "new message inside a fragmented message", 1002, "a"},
      {"a Text frame inside a fragmented Binary message", frame(0x02, "a") + frame(0x81, "b"),
       "new message inside a fragmented message", 1002, "a"},
      {"a 1-byte Close", frame(0x88, "\x03"), "Close frame with a 1-byte payload", 1002},
      {"a Close reason that is not UTF-8", close_with(1000, "\xff"), "Close reason is not UTF-8", 1007},
      {"Text that is not UTF-8", frame(0x81, "a\xff"), "Text message is not UTF-8", 1007},
      {"Text ending inside a sequence", frame(0x81, "a\xc3"), "Text message is not UTF-8", 1007},
      {"a fragmented Text with an overlong form", frame(0x01, "ok") + frame(0x80, "\xc0\xaf"),
       "Text message is not UTF-8", 1007},
      {"Text with a surrogate", frame(0x81, "\xed\xa0\x80"), "Text message is not UTF-8", 1007},
  };
  for (std::uint16_t code : {0, 999, 1004, 1005, 1006, 1015, 1016, 2999, 5000, 65535}) {
    cases.push_back({"a reserved Close code", close_with(code), "Close frame with the invalid code " + std::to_string(code),
                     1002});
  }
  return cases;
}

// Every fault comes out with its cause and Close code wherever the bytes are cut, after the
// payload that came before it.
TEST(WsFrameReader, FramesThatBreakTheRulesAreFaultsWithTheirCause) {
  for (const auto& c : bad_frames()) {
    SCOPED_TRACE(c.name);
    expect_everywhere(WsRole::client, binary("ok") + c.wire,
                      {.data = "ok" + c.data_before, .messages = 1, .fault = c.fault, .fault_code = c.code});
  }
}

TEST(WsFrameReader, ValidCloseCodesEndTheStream) {
  for (std::uint16_t code : {1000, 1001, 1002, 1003, 1007, 1011, 1014, 3000, 4999}) {
    SCOPED_TRACE(code);
    expect_everywhere(WsRole::client, close_with(code, "r\xc3\xa9"), {.closed = true, .close_code = code});
  }
}

TEST(WsFrameReader, TheServerRefusesUnmaskedFrames) {
  expect_everywhere(WsRole::server, frame(0x82, "ok", true) + frame(0x82, "x"),
                    {.data = "ok", .messages = 1, .fault = "unmasked frame from the client", .fault_code = 1002});
}

// The cap counts a message's fragments together, and is checked before any of the payload is
// awaited.
TEST(WsFrameReader, AMessageOverTheCapIsTooBig) {
  expect_everywhere(WsRole::client, binary("0123456789") + binary("0123456789a"),
                    {.data = "0123456789", .messages = 1, .fault = "message over 10 bytes", .fault_code = 1009}, 10);
  expect_everywhere(WsRole::client, frame(0x02, "012345") + frame(0x80, "6789a"),
                    {.data = "012345", .fault = "message over 10 bytes", .fault_code = 1009}, 10);
  const std::string huge = std::string("\x82\x7f", 2) + be(mux::WS_MAX_MESSAGE + 1, 8);
  EXPECT_EQ(run(WsRole::client, huge, {}, 100),
            (Seen{.fault = "message over 16777216 bytes", .fault_code = 1009}));
}

}  // namespace
}  // namespace velmor_tunnel::testing
