#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/cancellation_token.hpp"

namespace velmor_tunnel {

// Creates the stop token and spawns ctrl_c_watcher, which cancels it on the first SIGINT that
// arrives from the moment this returns; after that one event SIGINT has its default effect again.
CancellationToken spawn_ctrl_c(boost::asio::any_io_executor ex);

// Ends the process as an unhandled SIGINT does (killed by the signal), whatever handler or mask
// is in place.
[[noreturn]] void end_by_sigint();

namespace detail {
// The watcher's registration and wait for any signal number, run in the caller's task.
boost::asio::awaitable<void> watch_signal(CancellationToken token, int signal_number);
}  // namespace detail

}  // namespace velmor_tunnel
