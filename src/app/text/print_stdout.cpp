#include "app/text/print_stdout.hpp"

#include <cerrno>
#include <cstdio>

#include <boost/system/error_code.hpp>

namespace velmor_tunnel::app {

CommandResult<void> print_stdout(std::string_view text) {
  // stdout is fully buffered when it is not a terminal, so a full disk shows only at the flush.
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0) {
    return {};
  }
  const boost::system::error_code ec(errno != 0 ? errno : EIO, boost::system::system_category());
  return fail("cannot write standard output: " + ec.message());
}

}  // namespace velmor_tunnel::app
