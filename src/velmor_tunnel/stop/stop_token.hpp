#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "velmor_tunnel/cancellation_token.hpp"

namespace velmor_tunnel {

// Creates the stop token and spawns ctrl_c_watcher, which cancels it on the first SIGINT that
// arrives while it waits; after that one event SIGINT has its default effect again.
CancellationToken spawn_ctrl_c(boost::asio::any_io_executor ex);

}  // namespace velmor_tunnel
