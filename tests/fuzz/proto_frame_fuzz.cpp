// Arbitrary bytes through the control-message decoders: as a body for every message type, and
// as a stream of frames for read_msg. A body that decodes must encode and decode to the same
// message, and read_msg must agree with decoding the framed body directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "input_stream.hpp"
#include "velmor_tunnel/proto/msg/codec.hpp"
#include "velmor_tunnel/proto/msg/framing.hpp"

namespace asio = boost::asio;
using namespace velmor_tunnel;
using namespace velmor_tunnel::proto::msg;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

template <class M>
std::optional<M> decode_round_trip(std::span<const std::byte> body) {
  auto m = decode<M>(body);
  if (!m) {
    check(!m.error().display().empty());
    return std::nullopt;
  }
  auto again = encode(*m);
  check(again.has_value());
  auto back = decode<M>(*again);
  check(back.has_value() && *back == *m);
  return *m;
}

template <class M>
asio::awaitable<void> read_and_compare(std::span<const std::byte> data) {
  // Small pieces, as a yamux stream may deliver them.
  fuzz::InputStream s(data, 7);
  auto r = co_await read_msg<M>(s);
  if (data.size() < 4) {
    check(!r && r.error().kind() == ProtoError::Kind::Io);
    co_return;
  }
  const std::uint32_t n = (std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) |
                          (std::uint32_t(data[2]) << 8) | std::uint32_t(data[3]);
  if (n > MAX_MESSAGE_LEN) {
    check(!r && r.error().kind() == ProtoError::Kind::TooLarge && r.error().too_large_len() == n);
  } else if (data.size() - 4 < n) {
    check(!r && r.error().kind() == ProtoError::Kind::Io);
  } else {
    auto direct = decode<M>(data.subspan(4, n));
    check(direct.has_value() == r.has_value());
    if (direct) check(*direct == *r);
    else check(r.error().kind() == ProtoError::Kind::Decode);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::span<const std::byte> data(reinterpret_cast<const std::byte*>(bytes), size);
  decode_round_trip<Hello>(data);
  decode_round_trip<HelloAck>(data);
  decode_round_trip<Open>(data);
  decode_round_trip<OpenAck>(data);
  decode_round_trip<Control>(data);

  asio::io_context ctx;
  asio::co_spawn(ctx, [data]() -> asio::awaitable<void> {
    co_await read_and_compare<Hello>(data);
    co_await read_and_compare<HelloAck>(data);
    co_await read_and_compare<Open>(data);
    co_await read_and_compare<OpenAck>(data);
    co_await read_and_compare<Control>(data);
  }, asio::detached);
  ctx.run();
  return 0;
}
