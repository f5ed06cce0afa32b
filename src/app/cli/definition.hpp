#pragma once
// The program's command line: the definition handed to CLI11, the program's own value parsers
// and the parse of the process arguments into ArgMatches.

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/cli/matches.hpp"
#include "app/open/args.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"
#include "velmor_tunnel/core/result.hpp"

namespace CLI {
class App;
}

namespace velmor_tunnel::app {

inline constexpr std::string_view PROGRAM_NAME = "velmor-tunnel";
inline constexpr std::string_view PROGRAM_VERSION = "0.1.2";
inline constexpr std::string_view PROGRAM_ABOUT = "Velmor tunnel relay user client";

Result<proto::msg::Protocol, std::string> parse_protocol(std::string_view text);  // "tcp|http|https"
Result<TunnelMode, std::string> parse_mode(std::string_view text);               // "public|cli|http"
// An IPv4 literal and a port, or an IPv6 literal in brackets and a port; no host names.
Result<SocketAddr, std::string> parse_socket_addr(std::string_view text);

// The complete command definition. Building it reads the option fallbacks' environment
// variables, whose values then serve the parse that follows.
class CliDefinition {
 public:
  struct Impl;
  explicit CliDefinition(std::unique_ptr<Impl> impl);
  CliDefinition(CliDefinition&&) noexcept;
  CliDefinition& operator=(CliDefinition&&) noexcept;
  ~CliDefinition();

  CLI::App& app();
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

CliDefinition build_cli();

// The parser ending the run itself: help, version or a usage error, with the texts for
// standard output and standard error and the exit status.
struct ParserExit {
  int status = 0;
  std::string out;
  std::string err;
};

using ParseOutcome = std::variant<ArgMatches, ParserExit>;

// Matches the arguments (without the program name) against the definition; program_name is
// what usage and help texts show.
ParseOutcome parse_command_line(CliDefinition& def, std::string_view program_name,
                                std::vector<std::string> args);

// A usage error with message, formatted against def (status 2, text for standard error).
ParserExit usage_error(CliDefinition& def, std::string_view message);

// A reader error, formatted like a usage error against a fresh definition.
ParserExit reader_error_exit(std::string_view program_name, std::string_view message);

// The last path component of argv[0].
std::string program_name_from(std::string_view argv0);

}  // namespace velmor_tunnel::app
