#pragma once
// This module's waiting operations are parked in their execution context.

#include "velmor_tunnel/detail/parked.hpp"

namespace velmor_tunnel::mux::yamux::detail {

namespace asio = boost::asio;

using velmor_tunnel::detail::complete_later;
using velmor_tunnel::detail::complete_on_strand;
using velmor_tunnel::detail::Completion;
using velmor_tunnel::detail::Parked;
using velmor_tunnel::detail::parked_of;

}  // namespace velmor_tunnel::mux::yamux::detail
