#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/byte_stream.hpp"
#include "velmor_tunnel/core/error.hpp"

namespace velmor_tunnel::device {

inline constexpr std::size_t COPY_BUFFER_LEN = 8192;

// Copies a->b and b->a at the same time until both directions ended (half-closing each
// destination when its source ends). Result: (a-to-b bytes, b-to-a bytes) or TunnelError::Io.
boost::asio::awaitable<TunnelResult<std::pair<std::uint64_t, std::uint64_t>>> pipe_streams(
    std::unique_ptr<ByteStream> a, std::unique_ptr<ByteStream> b);

}  // namespace velmor_tunnel::device
