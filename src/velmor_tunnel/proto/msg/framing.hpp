#pragma once
// Control-message frames: a 4-byte big-endian body length, then the MessagePack body.

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/byte_stream.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"
#include "velmor_tunnel/core/proto_error.hpp"

namespace velmor_tunnel::proto::msg {

// Writes one frame holding the message, then flushes the stream.
boost::asio::awaitable<ProtoResult<void>> write_msg(ByteStream& s, const Hello& m);
boost::asio::awaitable<ProtoResult<void>> write_msg(ByteStream& s, const HelloAck& m);
boost::asio::awaitable<ProtoResult<void>> write_msg(ByteStream& s, const Open& m);
boost::asio::awaitable<ProtoResult<void>> write_msg(ByteStream& s, const OpenAck& m);
boost::asio::awaitable<ProtoResult<void>> write_msg(ByteStream& s, const Control& m);
boost::asio::awaitable<ProtoResult<void>> write_open_ack(ByteStream& s, const OpenAck& m);

// Reads one frame and decodes it as M (HelloAck, Open, OpenAck, Control; Hello for the relay).
template <class M>
boost::asio::awaitable<ProtoResult<M>> read_msg(ByteStream& s);

}  // namespace velmor_tunnel::proto::msg
