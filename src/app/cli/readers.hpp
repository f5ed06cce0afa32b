#pragma once
// Reading the parse result into the program's records, field by field in declaration order.

#include <string>

#include "app/cli/command.hpp"
#include "app/cli/matches.hpp"
#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel::app {

struct ReaderError {
  enum class Kind { missing_required_argument, missing_subcommand, unrecognized_subcommand };
  Kind kind;
  std::string message;
};

// A mismatch stops the process at once (status 101): it means the definition and a reader
// disagree. The failure goes through this function so that it can be tested.
[[noreturn]] void mismatch_failure(const Mismatch& m);

Result<Cli, ReaderError> read_command(ArgMatches& matches);
Result<AuthArgs, ReaderError> read_auth_args(ArgMatches& matches);

}  // namespace velmor_tunnel::app
