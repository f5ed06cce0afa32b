/*
 * Frames control messages on a byte stream as a four-byte big-endian length followed by the
 * MessagePack body from codec. Each write_msg overload encodes its message and passes the result
 * to write_frame, which checks the size, writes header and body, and then flushes. read_msg reads
 * the header, checks the length against MAX_MESSAGE_LEN, reads exactly that many bytes and decodes
 * them. Encode, size, I/O and decode failures come back as separate ProtoError kinds.
 */
#include "velmor_tunnel/proto/msg/framing.hpp"

#include <array>
#include <limits>
#include <vector>

#include "velmor_tunnel/proto/msg/codec.hpp"

namespace asio = boost::asio;

namespace velmor_tunnel::proto::msg {
namespace {

// The body is built completely before the header goes out, so that its length is known and a
// refused message sends nothing.
asio::awaitable<ProtoResult<void>> write_frame(ByteStream& s, Result<Body, CodecError> encoded) {
  if (!encoded) co_return unexpected(ProtoError::encode(std::move(encoded).error()));
  const Body& body = *encoded;
  // Clamped rather than truncated, so a body of 2^32 + 5 bytes is not framed as 5 bytes.
  const std::uint32_t n = body.size() > std::numeric_limits<std::uint32_t>::max()
                              ? std::numeric_limits<std::uint32_t>::max()
                              : static_cast<std::uint32_t>(body.size());
  if (n > MAX_MESSAGE_LEN) co_return unexpected(ProtoError::too_large(n));
  // Big-endian: a body of 300 bytes gets the header 00 00 01 2C.
  const std::array<std::byte, 4> header = {
      std::byte(n >> 24), std::byte(n >> 16), std::byte(n >> 8), std::byte(n)};
  if (auto w = co_await write_all(s, header); !w) co_return unexpected(ProtoError::io(std::move(w).error()));
  if (auto w = co_await write_all(s, body); !w) co_return unexpected(ProtoError::io(std::move(w).error()));
  // On a yamux Stream this sends the queued frames now instead of at the end of the event loop's
  // turn.
  if (auto f = co_await s.flush(); !f) co_return unexpected(ProtoError::io(std::move(f).error()));
  co_return ProtoResult<void>{};
}

}  // namespace

asio::awaitable<ProtoResult<void>> write_msg(ByteStream& s, const Hello& m) {
  return write_frame(s, encode(m));
}
asio::awaitable<ProtoResult<void>> write_msg(ByteStream& s, const HelloAck& m) {
  return write_frame(s, encode(m));
}
asio::awaitable<ProtoResult<void>> write_msg(ByteStream& s, const Open& m) {
  return write_frame(s, encode(m));
}
asio::awaitable<ProtoResult<void>> write_msg(ByteStream& s, const OpenAck& m) {
  return write_frame(s, encode(m));
}
asio::awaitable<ProtoResult<void>> write_msg(ByteStream& s, const Control& m) {
  return write_frame(s, encode(m));
}
// Does the same as the OpenAck overload of write_msg.
asio::awaitable<ProtoResult<void>> write_open_ack(ByteStream& s, const OpenAck& m) {
  return write_frame(s, encode(m));
}

template <class M>
asio::awaitable<ProtoResult<M>> read_msg(ByteStream& s) {
  std::array<std::byte, 4> header{};
  if (auto r = co_await read_exact(s, header); !r) co_return unexpected(ProtoError::io(std::move(r).error()));
  const std::uint32_t n = (std::uint32_t(header[0]) << 24) | (std::uint32_t(header[1]) << 16) |
                          (std::uint32_t(header[2]) << 8) | std::uint32_t(header[3]);
  // Checked before anything is allocated; the body stays unread.
  if (n > MAX_MESSAGE_LEN) co_return unexpected(ProtoError::too_large(n));
  // The body is read to exactly n bytes, so decode never sees bytes belonging to the next frame.
  std::vector<std::byte> body(n);
  if (auto r = co_await read_exact(s, body); !r) co_return unexpected(ProtoError::io(std::move(r).error()));
  auto m = decode<M>(body);
  if (!m) co_return unexpected(ProtoError::decode(std::move(m).error()));
  co_return std::move(m).value();
}

// Explicit instantiations for the five message types; other types have no definition to link
// against.
template asio::awaitable<ProtoResult<Hello>> read_msg<Hello>(ByteStream&);
template asio::awaitable<ProtoResult<HelloAck>> read_msg<HelloAck>(ByteStream&);
template asio::awaitable<ProtoResult<Open>> read_msg<Open>(ByteStream&);
template asio::awaitable<ProtoResult<OpenAck>> read_msg<OpenAck>(ByteStream&);
template asio::awaitable<ProtoResult<Control>> read_msg<Control>(ByteStream&);

}  // namespace velmor_tunnel::proto::msg
