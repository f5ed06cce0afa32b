#pragma once
// The pieces of the ssh command line and the texts the open flow shows about ssh.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/tunnel_def.hpp"

namespace velmor_tunnel::app {

// The ssh option letters that take their value in the next word.
inline constexpr std::string_view SSH_OPTIONS_WITH_VALUE = "BDEFIJLOPQRSWbceilmopw";

struct SplitSshArgs {
  std::vector<std::string> options;  // before the destination
  std::vector<std::string> rest;     // after it: the remote command and its arguments
};

SplitSshArgs split_ssh_args(const std::vector<std::string>& words);

// "{username}@localhost" or "localhost" for an SSH tunnel; none for any other.
std::optional<std::string> ssh_destination(const TunnelDef& tunnel);
std::string ssh_host_or_localhost(const std::optional<std::string>& destination);
// Why ssh must not be given this destination, or none when it may: ssh reads a destination that
// begins with "-" as an option (such as -oProxyCommand=...), and its user name comes from the
// tunnel record.
std::optional<std::string> refused_ssh_destination(std::string_view destination);
// "ssh -p {port} {destination}" when there is a destination that ssh may be given, the
// destination quoted for a POSIX shell unless it is made of letters, digits and "._@-" only.
std::optional<std::string> ssh_hint(const std::optional<std::string>& destination, std::uint16_t local_port);
// The text as one POSIX shell word: as it is when it is made of letters, digits and "._@-" only
// (and not empty), otherwise in single quotes with each ' written as '\''.
std::string shell_word(std::string_view text);

// Whole minutes until expires_at (milliseconds since 1970), 0 once it has passed.
std::uint64_t minutes_left(std::uint64_t expires_at_ms, std::uint64_t now_secs);
// " for {n} min", or empty without a count.
std::string minutes_left_suffix(std::optional<std::uint64_t> minutes);

}  // namespace velmor_tunnel::app
