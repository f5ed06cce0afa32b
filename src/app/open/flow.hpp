#pragma once
// `open` and `ssh`: from the DEVICE text to a relay session, forwarded until Ctrl-C (or until
// the ssh child exits), then closed.

#include <boost/asio/awaitable.hpp>

#include "app/command_error.hpp"
#include "app/open/args.hpp"

namespace velmor_tunnel::app {

struct OpenOutcome {
  // Not 0: the ssh child's exit code, with which the process should end at once (the session
  // has been closed already and nothing more is to be written).
  int exit_code = 0;
};

boost::asio::awaitable<CommandResult<OpenOutcome>> open_tunnel(OpenArgs args);

}  // namespace velmor_tunnel::app
