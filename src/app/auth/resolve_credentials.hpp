#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/auth/credentials.hpp"
#include "app/command_error.hpp"
#include "app/open/args.hpp"

namespace velmor_tunnel::app {

// The explicit token with the given or built-in bases; else the named profile of
// ~/.velmor/config, its token renewed (and written back) when missing or about to expire.
boost::asio::awaitable<CommandResult<Credentials>> resolve_credentials(const AuthArgs& auth);

}  // namespace velmor_tunnel::app
