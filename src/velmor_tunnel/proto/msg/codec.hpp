#pragma once
// The MessagePack bodies of the control messages, as pure functions on bytes (the frames of
// framing.hpp wrap them; tests, fuzzers and tools use them directly).

#include <cstddef>
#include <span>
#include <vector>

#include "velmor_tunnel/proto/msg/messages.hpp"
#include "velmor_tunnel/core/proto_error.hpp"
#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel::proto::msg {

using Body = std::vector<std::byte>;

// A map of the fields in declaration order, absent optional fields left out.
Result<Body, CodecError> encode(const Hello& m);
Result<Body, CodecError> encode(const HelloAck& m);
Result<Body, CodecError> encode(const Open& m);
Result<Body, CodecError> encode(const OpenAck& m);
Result<Body, CodecError> encode(const Control& m);

// Decodes the first value of body as M (Hello, HelloAck, Open, OpenAck or Control); bytes after
// it are ignored.
template <class M>
Result<M, CodecError> decode(std::span<const std::byte> body);

}  // namespace velmor_tunnel::proto::msg
