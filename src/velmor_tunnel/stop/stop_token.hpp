#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/cancellation_token.hpp"

namespace velmor_tunnel {

// Creates the stop token and spawns ctrl_c_watcher, which cancels it on the first SIGINT that
// arrives while it waits; after that one event SIGINT has its default effect again.
CancellationToken spawn_ctrl_c(boost::asio::any_io_executor ex);

// The watcher task's body: waits for one SIGINT (a handler that cannot be installed counts as
// one), restores the default disposition, then cancels the token.
boost::asio::awaitable<void> ctrl_c_watcher(CancellationToken token);

namespace detail {
// ctrl_c_watcher for any signal number.
boost::asio::awaitable<void> watch_signal(CancellationToken token, int signal_number);
}  // namespace detail

}  // namespace velmor_tunnel
