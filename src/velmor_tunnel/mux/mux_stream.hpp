#pragma once

#include "velmor_tunnel/mux/yamux/stream.hpp"

namespace velmor_tunnel::mux {

// One yamux stream of a relay connection: a ByteStream (read, write, flush, half-close).
using MuxStream = yamux::Stream;

}  // namespace velmor_tunnel::mux
