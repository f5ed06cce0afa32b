/*
 * Runs the velmor-tunnel program with given arguments and environment and checks its exit status
 * and how its stdout and stderr begin. The cases cover parser results for help, version and bad
 * options, help or version that cannot be written, VELMOR_WORKER_THREADS checked before parsing,
 * and environment variables filling required options.
 */
#include <gtest/gtest.h>

#include "program.hpp"

using namespace velmor_tunnel::e2e;

namespace {

struct Case {
  std::vector<std::string> args;
  int status;
  // An empty prefix requires the stream to be exactly empty.
  std::string out_prefix;  // standard output begins with this ("" : is empty)
  std::string err_prefix;  // standard error begins with this ("" : is empty)
};

void check(const Case& c, const Outcome& o) {
  std::string line;
  // Joined for failure messages, e.g. {"help", "open"} gives "help open ".
  for (const auto& a : c.args) line += a + " ";
  EXPECT_EQ(o.status, c.status) << line << "\n" << o.err;
  if (c.out_prefix.empty()) EXPECT_EQ(o.out, "") << line;
  else EXPECT_EQ(o.out.substr(0, c.out_prefix.size()), c.out_prefix) << line;
  if (c.err_prefix.empty()) EXPECT_EQ(o.err, "") << line;
  else EXPECT_EQ(o.err.substr(0, c.err_prefix.size()), c.err_prefix) << line;
}

// Matched only as a prefix, so the rest of the help text may change.
const std::string TOP_HELP = "Velmor tunnel relay user client\nUsage: velmor-tunnel [OPTIONS] SUBCOMMAND\n";

TEST(Startup, ParserOutcomes) {
  // Status 2 marks a usage error; with no arguments the help goes to stderr rather than stdout.
  const Case cases[] = {
      {{}, 2, "", TOP_HELP},
      {{"--version"}, 0, "0.1.2\n", ""},
      {{"-V"}, 0, "0.1.2\n", ""},
      {{"--help"}, 0, TOP_HELP, ""},
      {{"-h"}, 0, TOP_HELP, ""},
      {{"help"}, 0, TOP_HELP, ""},
      {{"help", "open"}, 0, "Open a tunnel to a device and forward it to localhost until Ctrl-C\n", ""},
      {{"help", "device"}, 0, "Play the device side of a session", ""},
      {{"close", "--help"}, 0, "Close a session opened with `open`\n", ""},
      {{"open", "d", "--ttl", "1", "--ttl-ms", "2"}, 2, "", "--ttl excludes --ttl-ms\nUsage: velmor-tunnel open "},
      {{"ssh", "d", "--ttl-ms", "2"}, 2, "", "The following argument was not expected: --ttl-ms\n"},
      {{"open", "d", "--mode", "CLI"}, 2, "", "--mode: invalid value 'CLI': public|cli|http\n"},
      {{"frobnicate"}, 2, "", "the subcommand 'frobnicate' wasn't recognized\n"},
      {{"frobnicate", "--help"}, 2, "", "the subcommand 'frobnicate' wasn't recognized\n"},
      {{"proxy", "--session-id", "s", "--target", "h:1"}, 2, "", "--relay-url is required\n"},
  };
  for (const auto& c : cases) check(c, run(c.args));
}

// Help and version are the run's output: one that cannot be written fails the run as any
// other print does.
TEST(Startup, HelpAndVersionThatCannotBeWrittenFailTheRun) {
  const std::vector<std::string> forms[] = {
      {"--help"}, {"-h"},         {"--version"},      {"-V"},         {"help"},
      {"help", "open"}, {"open", "--help"}, {"ssh", "-h"}, {"device", "--help"},
  };
  for (const auto& args : forms) {
    // Labels each case by its first and last argument, e.g. "help open".
    SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args.back() : ""));
    // Standard output is /dev/full, where every write fails with ENOSPC, the cause in the expected
    // message.
    Program p(args, {}, {}, "/dev/full");
    p.close_stdin();
    const auto o = p.finish();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "Error: cannot write standard output: No space left on device\n");
  }
}

TEST(Startup, WorkerCountIsCheckedBeforeAnythingElse) {
  // A trailing space, an empty value, zero, a negative and a word are all rejected.
  for (const char* bad : {"0", "4 ", "-1", "", "four"}) {
    // Not even the version is printed: start-up stops before the parse.
    const auto o = run({"--version"}, {{"VELMOR_WORKER_THREADS", bad}});
    EXPECT_EQ(o.status, 101) << bad;
    EXPECT_EQ(o.out, "") << bad;
    EXPECT_EQ(o.err.rfind("VELMOR_WORKER_THREADS must be", 0), 0u) << o.err;
    // The message must end with a newline.
    EXPECT_EQ(o.err.back(), '\n');
  }
  // A leading plus sign is accepted.
  const auto o = run({"--version"}, {{"VELMOR_WORKER_THREADS", "+4"}});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "0.1.2\n");
}

TEST(Startup, FallbackVariablesSatisfyRequiredOptions) {
  // Accepted by the parser, the run then fails on the target before any connection.
  const auto o = run({"proxy", "--session-id", "s", "--target", "nocolon"},
                     {{"TUNNEL_RELAY_URL", "ws://127.0.0.1:9"}, {"VELMOR_TOKEN", "t"}});
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  // The run starts, which proves both variables stood in for the missing options.
  EXPECT_EQ(o.err, "Error: target must be host:port\n");
}

}  // namespace
