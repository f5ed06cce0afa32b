/*
 * Decodes MessagePack one value header at a time. next fills a Token: scalars completely, strings,
 * binary and extensions with a view into the body, and arrays and maps with only their count.
 * Every read passes through take, which checks the bytes left before the cursor moves, so a short
 * or lying body fails instead of overrunning. Failures return false and keep the first text, and
 * skip walks unwanted values with enter and leave bounding the nesting.
 */
#include "velmor_tunnel/proto/msg/msgpack_reader.hpp"

#include <bit>

#include "velmor_tunnel/proto/msg/value_text.hpp"

namespace velmor_tunnel::proto::msg::detail {
namespace {

using Kind = Token::Kind;

}  // namespace

std::string describe(const Token& t) {
  switch (t.kind) {
    case Kind::nil: return "unit value";
    case Kind::boolean: return t.b ? "boolean `true`" : "boolean `false`";
    case Kind::uint: return "integer `" + std::to_string(t.u) + "`";
    case Kind::sint: return "integer `" + std::to_string(t.i) + "`";
    // Float32 values were widened to double by next, so both float kinds print through float_text,
    // e.g. "floating point `0.5`".
    case Kind::float32:
    case Kind::float64: return "floating point `" + float_text(t.f) + "`";
    case Kind::str:
      // A string that is not UTF-8 is handed on as its bytes.
      if (!is_utf8(t.bytes)) return "byte array";
      return "string " + debug_quoted(t.text());
    case Kind::bin: return "byte array";
    case Kind::ext: return "newtype struct";
    case Kind::array: return "sequence";
    case Kind::map: return "map";
  }
  return "value";
}

// Returns false so callers can write return fail(...); the first text is kept, so a later failure
// never hides the root cause.
bool MsgpackReader::fail(std::string message) {
  if (failure_.empty()) failure_ = std::move(message);
  return false;
}

bool MsgpackReader::take(std::size_t n, std::span<const std::byte>& out) {
  // Comparing with the bytes left, rather than pos_ + n with the size, cannot overflow whatever
  // length a header claims.
  if (n > data_.size() - pos_) return fail("unexpected end of message body");
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool MsgpackReader::be(int bytes, std::uint64_t& v) {
  std::span<const std::byte> b;
  if (!take(static_cast<std::size_t>(bytes), b)) return false;
  v = 0;
  for (auto x : b) v = (v << 8) | static_cast<std::uint64_t>(x);
  return true;
}

bool MsgpackReader::payload(std::uint64_t n, Token& t) {
  // Checked before the cast, so a 64-bit length that a narrower size_t would cut down still fails.
  if (n > data_.size() - pos_) return fail("unexpected end of message body");
  return take(static_cast<std::size_t>(n), t.bytes);
}

bool MsgpackReader::container(Kind kind, std::uint64_t n, Token& t) {
  // Every element takes at least one byte, every map entry at least two.
  const std::uint64_t min_bytes = kind == Kind::map ? 2 * n : n;
  // This lower bound rejects a huge 32-bit count before any caller loops over it, e.g. a map of 10
  // entries with 15 bytes left fails.
  if (min_bytes > data_.size() - pos_) return fail("unexpected end of message body");
  t.kind = kind;
  t.len = static_cast<std::uint32_t>(n);
  return true;
}

bool MsgpackReader::next(Token& t) {
  t = Token{};
  std::span<const std::byte> m;
  if (!take(1, m)) return false;
  const auto marker = static_cast<std::uint8_t>(m[0]);
  std::uint64_t v = 0;
  if (marker <= 0x7f) {
    t.kind = Kind::uint;
    t.u = marker;
    return true;
  }
  // Negative fixint: 0xe0 to 0xff read as int8 give -32 to -1.
  if (marker >= 0xe0) {
    t.kind = Kind::sint;
    t.i = static_cast<std::int8_t>(marker);
    return true;
  }
  if (marker >= 0x80 && marker <= 0x8f) return container(Kind::map, marker & 0x0f, t);
  if (marker >= 0x90 && marker <= 0x9f) return container(Kind::array, marker & 0x0f, t);
  if (marker >= 0xa0 && marker <= 0xbf) {
    t.kind = Kind::str;
    return payload(marker & 0x1f, t);
  }
  switch (marker) {
    case 0xc0: t.kind = Kind::nil; return true;
    case 0xc2: t.kind = Kind::boolean; t.b = false; return true;
    case 0xc3: t.kind = Kind::boolean; t.b = true; return true;
    case 0xc4: case 0xc5: case 0xc6:
      t.kind = Kind::bin;
      return be(1 << (marker - 0xc4), v) && payload(v, t);
    case 0xc7: case 0xc8: case 0xc9: {
      t.kind = Kind::ext;
      std::span<const std::byte> type;
      return be(1 << (marker - 0xc7), v) && take(1, type) && payload(v, t);
    }
    case 0xca: {
      if (!be(4, v)) return false;
      t.kind = Kind::float32;
      t.f = std::bit_cast<float>(static_cast<std::uint32_t>(v));
      return true;
    }
    case 0xcb:
      if (!be(8, v)) return false;
      t.kind = Kind::float64;
      t.f = std::bit_cast<double>(v);
      return true;
    case 0xcc: case 0xcd: case 0xce: case 0xcf:
      if (!be(1 << (marker - 0xcc), v)) return false;
      t.kind = Kind::uint;
      t.u = v;
      return true;
    case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
      const int n = 1 << (marker - 0xd0);
      if (!be(n, v)) return false;
      t.kind = Kind::sint;
      // Sign-extend from n bytes.
      const int shift = 64 - 8 * n;
      // Moving the n bytes to the top and shifting back arithmetically copies the sign bit down: n
      // = 2, v = 0xfffe gives -2.
      t.i = static_cast<std::int64_t>(v << shift) >> shift;
      return true;
    }
    case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: {
      t.kind = Kind::ext;
      std::span<const std::byte> type;
      // Fixext has no length field; the marker fixes the payload at 1, 2, 4, 8 or 16 bytes after
      // the dropped type byte.
      return take(1, type) && payload(1u << (marker - 0xd4), t);
    }
    case 0xd9: case 0xda: case 0xdb:
      t.kind = Kind::str;
      return be(1 << (marker - 0xd9), v) && payload(v, t);
    case 0xdc: case 0xdd:
      return be(marker == 0xdc ? 2 : 4, v) && container(Kind::array, v, t);
    case 0xde: case 0xdf:
      return be(marker == 0xde ? 2 : 4, v) && container(Kind::map, v, t);
    default: break;
  }
  // Every other marker is handled above, so only 0xc1, which MessagePack leaves unused, reaches
  // here.
  return fail("invalid MessagePack marker 0xc1");
}

bool MsgpackReader::enter() {
  // Checked before the increment, so depth_ stays at most MAX_NESTING - 1.
  if (depth_ + 1 >= MAX_NESTING) return fail("depth limit exceeded");
  ++depth_;
  return true;
}

bool MsgpackReader::skip(const Token& t) {
  if (t.kind != Kind::array && t.kind != Kind::map) return true;
  if (!enter()) return false;
  // A map of len entries is 2 * len values; widening first keeps the doubling from wrapping.
  const std::uint64_t n = t.kind == Kind::map ? 2 * std::uint64_t{t.len} : t.len;
  for (std::uint64_t k = 0; k < n; ++k) {
    Token e;
    if (!next(e) || !skip(e)) return false;
  }
  leave();
  return true;
}

}  // namespace velmor_tunnel::proto::msg::detail
