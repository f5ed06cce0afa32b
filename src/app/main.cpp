// The process entry of velmor-tunnel: the runtime, logging, the command line, the runner and
// the exit status.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <openssl/ssl.h>

#include "app/cli/definition.hpp"
#include "app/cli/env.hpp"
#include "app/cli/readers.hpp"
#include "app/log/filter.hpp"
#include "app/log/stderr.hpp"
#include "app/log/subscriber.hpp"
#include "app/runner.hpp"
#include "app/text/print_stdout.hpp"
#include "velmor_tunnel/core/runtime.hpp"

namespace asio = boost::asio;
using namespace velmor_tunnel::app;

namespace {

// The parser's own ends (help, version, usage errors) leave at once, from inside start-up. A
// help or version that did not reach standard output is a failed run like any other print.
[[noreturn]] void parser_exit(const ParserExit& e) {
  if (!e.out.empty()) {
    if (auto printed = print_stdout(e.out); !printed) {
      write_stderr("Error: " + printed.error().display() + "\n");
      std::_Exit(1);
    }
  }
  if (!e.err.empty()) write_stderr_raw(e.err);
  std::_Exit(e.status);
}

int async_main(asio::io_context& ctx, int argc, char** argv) {
  const bool ansi = ansi_enabled(std::getenv(NO_COLOR_ENV));
  install_log_subscriber(LogFilter::from_env(std::getenv(LOG_FILTER_ENV)), ansi);
  // The process-wide crypto set-up of the TLS connections; a repeated call changes nothing.
  OPENSSL_init_ssl(0, nullptr);

  const std::string program = program_name_from(argc > 0 ? argv[0] : "");
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CliDefinition def = build_cli();
  ParseOutcome outcome = parse_command_line(def, program, std::move(args));
  if (auto* e = std::get_if<ParserExit>(&outcome)) parser_exit(*e);

  auto cli = read_command(std::get<ArgMatches>(outcome));
  if (!cli) parser_exit(reader_error_exit(program, cli.error().message));

  std::promise<CommandResult<void>> done;
  auto result = done.get_future();
  asio::co_spawn(ctx, run_command(std::move(cli->command)),
                 [&done](std::exception_ptr e, CommandResult<void> r) {
                   if (e) {
                     done.set_exception(e);
                     return;
                   }
                   done.set_value(std::move(r));
                 });
  CommandResult<void> r = [&] {
    try {
      return result.get();
    } catch (const std::exception& e) {
      write_stderr(std::string("internal failure: ") + e.what() + "\n");
      std::_Exit(101);
    }
  }();
  if (r) return 0;
  write_stderr_raw("Error: " + r.error().terminal_text() + "\n");
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed pipe on standard output or a socket is an I/O error to report, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);
  auto workers = worker_count(std::getenv(WORKER_THREADS_ENV));
  if (!workers) {
    write_stderr(workers.error() + "\n");
    return 101;
  }

  std::optional<velmor_tunnel::Runtime> runtime;
  try {
    runtime.emplace(*workers);
  } catch (const std::exception& e) {
    write_stderr(std::string("Failed building the Runtime: ") + e.what() + "\n");
    std::_Exit(101);
  }

  // The command and its one relay connection live on the first worker's context.
  const int status = async_main(runtime->context(0), argc, argv);

  runtime.reset();
  // Blocking work that is still running (a console read of stdio) ends with the process.
  std::fflush(stdout);
  std::_Exit(status);
}
