/*
 * Encodes values into a growing byte vector in their shortest MessagePack forms; each public write
 * checks failure_ first, so after a failure the output stops growing.
 */
#include "velmor_tunnel/proto/msg/msgpack_writer.hpp"

#include <cstring>
#include <limits>

namespace velmor_tunnel::proto::msg::detail {

void MsgpackWriter::be(std::uint64_t v, int bytes) {
  // Most significant byte first: v = 0x1234 with bytes = 2 gives 12 34.
  for (int i = bytes - 1; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
}

void MsgpackWriter::map_header(std::size_t entries) {
  if (failure_) return;
  if (entries > 15) {
    failure_ = "map of " + std::to_string(entries) + " entries is beyond the fixmap form";
    return;
  }
  byte(static_cast<std::uint8_t>(0x80 | entries));
}

void MsgpackWriter::str(std::string_view s) {
  if (failure_) return;
  const std::size_t n = s.size();
  // Up to 31 bytes fit in the fixstr marker; a 40-byte string gets d9 28 and then its bytes.
  if (n <= 31) {
    byte(static_cast<std::uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    byte(0xd9);
    be(n, 1);
  } else if (n <= 0xffff) {
    byte(0xda);
    be(n, 2);
  } else if (n <= std::numeric_limits<std::uint32_t>::max()) {
    byte(0xdb);
    be(n, 4);
  } else {
    failure_ = "string of " + std::to_string(n) + " bytes is too long for MessagePack";
    return;
  }
  const auto at = out_.size();
  out_.resize(at + n);
  // Skipped when empty, as the data pointer may then be null.
  if (n != 0) std::memcpy(out_.data() + at, s.data(), n);
}

void MsgpackWriter::uint(std::uint64_t v) {
  if (failure_) return;
  // 200 is past the positive fixint range and becomes cc c8.
  if (v < 0x80) {
    byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xff) {
    byte(0xcc);
    be(v, 1);
  } else if (v <= 0xffff) {
    byte(0xcd);
    be(v, 2);
  } else if (v <= 0xffffffff) {
    byte(0xce);
    be(v, 4);
  } else {
    byte(0xcf);
    be(v, 8);
  }
}

void MsgpackWriter::boolean(bool b) {
  if (failure_) return;
  byte(b ? 0xc3 : 0xc2);
}

}  // namespace velmor_tunnel::proto::msg::detail
