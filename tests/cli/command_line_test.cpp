/*
 * Tests the command-line front end from start to finish. build_cli's definition goes through
 * parse_command_line, which yields either ArgMatches or a ParserExit carrying a status and the
 * stdout and stderr texts. read_command then turns the matches into a typed CliCommand variant.
 * The fixture unsets every fallback variable before and after each test, so only variables a test
 * sets itself can fill options. Other cases cover usage errors, refused credentials that must not
 * be echoed, help and version output, the protocol, mode and socket-address value parsers, and the
 * ArgMatches accessors used directly.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "app/cli/definition.hpp"
#include "app/cli/readers.hpp"

using namespace velmor_tunnel::app;
using velmor_tunnel::proto::msg::Protocol;
namespace ip = boost::asio::ip;

namespace {

// The environment variables the parser reads as fallbacks for options; SetUp unsets each one so a
// value left in the runner's environment cannot change a result.
constexpr const char* FALLBACK_VARS[] = {"VELMOR_PROFILE", "VELMOR_TOKEN",     "VELMOR_DATA_ENDPOINT",
                                         "VELMOR_CONTROL_ENDPOINT", "VELMOR_ORG_ID", "TUNNEL_RELAY_URL",
                                         "TUNNEL_DEVICE_TOKEN"};

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : FALLBACK_VARS) unsetenv(v);
  }
  // TearDown repeats SetUp so that variables set by EnvironmentFallbacks,
  // HelpShowsFallbackValuesButNotSecrets or the secret cases cannot leak into later tests.
  void TearDown() override { SetUp(); }

  // A fresh definition is built for each call, so nothing carries from one parse to the next;
  // "velmor-tunnel" is the program name that appears in usage lines.
  static ParseOutcome parse(std::vector<std::string> args) {
    CliDefinition def = build_cli();
    return parse_command_line(def, "velmor-tunnel", std::move(args));
  }

  // Parses and reads in one step. A ParserExit or a reader error is recorded as a test failure and
  // a default-constructed command is returned, so the test keeps running instead of stopping here.
  static CliCommand read(std::vector<std::string> args) {
    auto outcome = parse(args);
    if (auto* e = std::get_if<ParserExit>(&outcome)) {
      ADD_FAILURE() << "parser ended the run: " << e->status << "\n" << e->out << e->err;
      return {};
    }
    auto cli = read_command(std::get<ArgMatches>(outcome));
    if (!cli) {
      ADD_FAILURE() << cli.error().message;
      return {};
    }
    // Only the command is moved out of the read result.
    return std::move(cli->command);
  }

  // The opposite of read, for argument lists that are meant to end the run: a successful parse
  // counts as a failure and yields a default ParserExit for the caller's checks.
  static ParserExit parser_exit(std::vector<std::string> args) {
    auto outcome = parse(args);
    if (auto* e = std::get_if<ParserExit>(&outcome)) return *e;
    ADD_FAILURE() << "the parse succeeded";
    return {};
  }
};

// The smallest argument list the hidden device subcommand accepts (relay URL, session, target and
// token); tests append to it with plus to try one more option.
std::vector<std::string> device_required() {
  return {"device", "--relay-url", "ws://relay", "--session-id", "s1", "--target", "localhost:22", "--token", "k"};
}

// Both vectors are taken by value, so call sites can pass braced lists and temporaries and get a
// new vector back.
std::vector<std::string> plus(std::vector<std::string> a, std::vector<std::string> b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST_F(CommandLine, OpenWithOnlyADeviceGetsTheDefaults) {
  const auto cmd = read({"open", "dev1"});
  ASSERT_TRUE(std::holds_alternative<Open>(cmd));
  const OpenArgs& a = std::get<Open>(cmd).args;
  EXPECT_EQ(a.device, "dev1");
  EXPECT_EQ(a.tunnel, std::nullopt);
  EXPECT_EQ(a.mode, TunnelMode::cli);
  EXPECT_EQ(a.listen, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(a.port, std::nullopt);
  EXPECT_FALSE(a.ssh);
  EXPECT_TRUE(a.ssh_args.empty());
  EXPECT_TRUE(a.allow_ips.empty());
  EXPECT_FALSE(a.auto_knock);
  EXPECT_EQ(a.ttl, std::nullopt);
  EXPECT_EQ(a.ttl_ms, std::nullopt);
  EXPECT_EQ(a.auth.profile, "default");
  EXPECT_EQ(a.auth.token, std::nullopt);
  EXPECT_EQ(a.auth.api, std::nullopt);
  EXPECT_EQ(a.auth.control_api, std::nullopt);
  EXPECT_EQ(a.auth.org_id, std::nullopt);
}

// Every open option at once. After "--" each word, a second "--" included, goes verbatim into
// ssh_args; repeated --allow-ip values keep their order; --ttl accepts a leading plus sign, so
// "+15" reads as 15.
TEST_F(CommandLine, OpenWithEveryOption) {
  const auto cmd = read({"open", "dev1", "web", "--mode", "http", "--listen", "[::1]:0", "-p", "0", "--ssh",
                         "--allow-ip", "10.0.0.0/8", "--auto-knock", "--allow-ip", "1.2.3.4", "--ttl", "+15",
                         "--profile", "work", "--token", "t0k", "--api", "https://data", "--control-api",
                         "https://control", "--org-id", "org", "--", "-v", "--", "user@host"});
  const OpenArgs& a = std::get<Open>(cmd).args;
  EXPECT_EQ(a.tunnel, "web");
  EXPECT_EQ(a.mode, TunnelMode::http);
  EXPECT_EQ(a.listen, ip::tcp::endpoint(ip::make_address("::1"), 0));
  EXPECT_EQ(a.port, 0);
  EXPECT_TRUE(a.ssh);
  EXPECT_EQ(a.ssh_args, (std::vector<std::string>{"-v", "--", "user@host"}));
  EXPECT_EQ(a.allow_ips, (std::vector<std::string>{"10.0.0.0/8", "1.2.3.4"}));
  EXPECT_TRUE(a.auto_knock);
  EXPECT_EQ(a.ttl, 15u);
  EXPECT_EQ(a.auth.profile, "work");
  EXPECT_EQ(a.auth.token, "t0k");
  EXPECT_EQ(a.auth.api, "https://data");
  EXPECT_EQ(a.auth.control_api, "https://control");
  EXPECT_EQ(a.auth.org_id, "org");
}

// A word after "--" is never taken as the optional TUNNEL positional, which stays nullopt.
TEST_F(CommandLine, WordsAfterTheMarkerAreSshArgsOnly) {
  const auto open = std::get<Open>(read({"open", "dev1", "--", "w"})).args;
  EXPECT_EQ(open.tunnel, std::nullopt);
  EXPECT_EQ(open.ssh_args, std::vector<std::string>{"w"});
  // open accepts --ttl-ms here, although its help leaves the option out, as HelpAndVersion checks.
  EXPECT_EQ(std::get<Open>(read({"open", "dev1", "--ttl-ms", "1500"})).args.ttl_ms, 1500u);

  // For ssh, -p sets the port and only words after "--" become ssh_args; a bare trailing "--"
  // leaves them empty.
  const auto ssh = std::get<Ssh>(read({"ssh", "dev1", "t", "-p", "2200", "--ttl", "5", "--", "-A", "ls"}));
  EXPECT_EQ(ssh.device, "dev1");
  EXPECT_EQ(ssh.tunnel, "t");
  EXPECT_EQ(ssh.port, 2200);
  EXPECT_EQ(ssh.ttl, 5u);
  EXPECT_EQ(ssh.ssh_args, (std::vector<std::string>{"-A", "ls"}));
  EXPECT_TRUE(std::get<Ssh>(read({"ssh", "dev1"})).ssh_args.empty());
  EXPECT_TRUE(std::get<Ssh>(read({"ssh", "dev1", "--"})).ssh_args.empty());
}

// Subcommands that the top-level help leaves out, as HelpAndVersion checks, still parse and read.
TEST_F(CommandLine, HiddenSubcommands) {
  const auto close = std::get<Close>(read({"close", "a1", "t1", "s1", "--relay-id", "r1"}));
  EXPECT_EQ(close.agent_id, "a1");
  EXPECT_EQ(close.tunnel_id, "t1");
  EXPECT_EQ(close.session_id, "s1");
  EXPECT_EQ(close.relay_id, "r1");
  EXPECT_EQ(close.auth.profile, "default");

  const auto proxy = std::get<Proxy>(read({"proxy", "--relay-url", "ws://r", "--session-id", "s", "--target", "h:22"}));
  EXPECT_EQ(proxy.relay_url, "ws://r");
  EXPECT_EQ(proxy.target, "h:22");
  EXPECT_EQ(proxy.listen, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 2222));

  const auto stdio = std::get<Stdio>(read({"stdio", "--relay-url", "ws://r", "--session-id", "s", "--target", "h:22"}));
  EXPECT_EQ(stdio.session_id, "s");

  // device_required passes no agent or tunnel id, so "agent" and "tunnel" are the defaults;
  // protocol defaults to tcp and ttl_ms to 900000.
  const auto device = std::get<Device>(read(device_required()));
  EXPECT_EQ(device.relay_url, "ws://relay");
  EXPECT_EQ(device.session_id, "s1");
  EXPECT_EQ(device.agent_id, "agent");
  EXPECT_EQ(device.tunnel_id, "tunnel");
  EXPECT_EQ(device.target, "localhost:22");
  EXPECT_EQ(device.protocol, Protocol::tcp);
  EXPECT_EQ(device.token, "k");
  EXPECT_EQ(device.ttl_ms, 900000u);
  EXPECT_EQ(std::get<Device>(read(plus(device_required(), {"--protocol", "https"}))).protocol, Protocol::https);
  EXPECT_EQ(std::get<Device>(read(plus(device_required(), {"--protocol", "http"}))).protocol, Protocol::http);
}

// An option missing from the command line is filled from its variable, and an option given on the
// command line wins over its variable. The device token comes from TUNNEL_DEVICE_TOKEN, not
// VELMOR_TOKEN.
TEST_F(CommandLine, EnvironmentFallbacks) {
  setenv("TUNNEL_RELAY_URL", "ws://from-env", 1);
  setenv("VELMOR_PROFILE", "envprofile", 1);
  setenv("VELMOR_TOKEN", "envtoken", 1);
  setenv("VELMOR_DATA_ENDPOINT", "https://d", 1);
  setenv("VELMOR_CONTROL_ENDPOINT", "https://c", 1);
  setenv("VELMOR_ORG_ID", "o", 1);
  setenv("TUNNEL_DEVICE_TOKEN", "devtoken", 1);
  const auto proxy = std::get<Proxy>(read({"proxy", "--session-id", "s", "--target", "h:22"}));
  EXPECT_EQ(proxy.relay_url, "ws://from-env");
  EXPECT_EQ(proxy.auth.profile, "envprofile");
  EXPECT_EQ(proxy.auth.token, "envtoken");
  EXPECT_EQ(proxy.auth.api, "https://d");
  EXPECT_EQ(proxy.auth.control_api, "https://c");
  EXPECT_EQ(proxy.auth.org_id, "o");
  const auto cli_wins =
      std::get<Proxy>(read({"proxy", "--relay-url", "ws://cli", "--session-id", "s", "--target", "h:22", "--profile", "p"}));
  EXPECT_EQ(cli_wins.relay_url, "ws://cli");
  EXPECT_EQ(cli_wins.auth.profile, "p");
  const auto device = std::get<Device>(read({"device", "--session-id", "s", "--target", "h:1"}));
  EXPECT_EQ(device.relay_url, "ws://from-env");
  EXPECT_EQ(device.token, "devtoken");
}

// Each case gives an argument list and the expected start of stderr. Repeating a single-valued
// option or flag is refused. An unknown subcommand is reported even with --help after it or -h
// before it. -V is refused after a subcommand.
TEST_F(CommandLine, UsageErrorsEndWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the start of the text on standard error
  };
  const Case cases[] = {
      {{"open"}, "DEVICE is required\nUsage: velmor-tunnel open "},
      {{"open", "d", "--ttl", "1", "--ttl-ms", "2"}, "--ttl excludes --ttl-ms\n"},
      {{"ssh", "d", "--ttl-ms", "2"}, "The following argument was not expected: --ttl-ms\n"},
      {{"open", "d", "t", "third"}, "The following argument was not expected: third\n"},
      {{"open", "d", "--mode", "CLI"}, "--mode: invalid value 'CLI': public|cli|http\n"},
      {{"open", "d", "--mode", "cli", "--mode", "cli"}, "--mode: "},
      {{"open", "d", "--ssh", "--ssh"}, "--ssh: "},
      {{"open", "d", "-p", "65536"}, "--port: invalid value '65536': number too large to fit in target type\n"},
      {{"open", "d", "-p", "-1"}, "--port"},
      {{"open", "d", "--listen", "localhost:22"}, "--listen: invalid value 'localhost:22': invalid socket address syntax\n"},
      {{"open", "d", "--listen", "::1:22"}, "--listen: invalid value '::1:22'"},
      {{"open", "d", "--ttl", "18446744073709551616"}, "--ttl: invalid value '18446744073709551616': number too large"},
      {{"open", "d\xff"}, "DEVICE: invalid value 'd\xff': invalid UTF-8"},
      {{"open", "d", "--", "\xff"}, "SSH_ARGS: invalid UTF-8"},
      {plus(device_required(), {"--protocol", "TCP"}), "--protocol: invalid value 'TCP': tcp|http|https\n"},
      {plus(device_required(), {"--profile", "p"}), "The following arguments were not expected: --profile p\n"},
      {plus(device_required(), {"--api", "a", "b"}), "The following arguments were not expected: --api a b\n"},
      {{"close", "a", "t", "s"}, "--relay-id is required\n"},
      {{"proxy", "--session-id", "s", "--target", "h:1"}, "--relay-url is required\n"},
      {{"device", "--relay-url", "r", "--session-id", "s", "--target", "h:1"}, "--token is required\n"},
      {{"frobnicate"}, "the subcommand 'frobnicate' wasn't recognized\nUsage: velmor-tunnel [OPTIONS] SUBCOMMAND\n"},
      {{"frobnicate", "--help"}, "the subcommand 'frobnicate' wasn't recognized\nUsage: velmor-tunnel [OPTIONS] SUBCOMMAND\n"},
      {{"-h", "frobnicate"}, "the subcommand 'frobnicate' wasn't recognized\n"},
      {{"Open", "d"}, "the subcommand 'Open' wasn't recognized\n"},
      {{"help", "frobnicate"}, "the subcommand 'frobnicate' wasn't recognized\nUsage: velmor-tunnel help "},
      {{"open", "d", "-V"}, "The following argument was not expected: -V\n"},
  };
  // Every usage error exits with status 2, writes nothing to stdout, starts stderr with the case's
  // message and always includes the hint to run with --help.
  for (const auto& c : cases) {
    const auto e = parser_exit(c.args);
    EXPECT_EQ(e.status, 2) << c.message;
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err.substr(0, c.message.size()), c.message);
    EXPECT_NE(e.err.find("Run with --help for more information.\n"), std::string::npos) << e.err;
  }
}

// A refused credential is named with the reason, never quoted: not from the command line
// (either form), not from its variable.
TEST_F(CommandLine, RefusedSecretsAreNotQuoted) {
  // The trailing byte makes the value invalid UTF-8, so the parser must refuse it; the checks
  // below then look for the readable SECRET prefix in both outputs.
  const std::string secret = "SECRET-v4lue\xff";
  const std::vector<std::string> relay = {"--relay-url", "ws://r", "--session-id", "s", "--target", "h:1"};
  const std::vector<std::string> device = plus({"device"}, relay);
  struct Case {
    std::vector<std::string> args;  // the secret goes last on the command line, or into var
    const char* var;
  };
  const Case cases[] = {
      {{"open", "d"}, "VELMOR_TOKEN"},
      {{"ssh", "d"}, "VELMOR_TOKEN"},
      {{"close", "a", "t", "s", "--relay-id", "r"}, "VELMOR_TOKEN"},
      {plus({"proxy"}, relay), "VELMOR_TOKEN"},
      {plus({"stdio"}, relay), "VELMOR_TOKEN"},
      {device, "TUNNEL_DEVICE_TOKEN"},
  };
  for (const auto& c : cases) {
    // Three ways to deliver the secret: as a separate word after --token, joined as --token=, or
    // through the subcommand's own variable; each must give the same message.
    for (const char* how : {"--token", "--token=", "env"}) {
      SCOPED_TRACE(c.args.front() + " " + how);
      std::vector<std::string> args = c.args;
      if (std::string(how) == "--token") args.insert(args.end(), {"--token", secret});
      else if (std::string(how) == "--token=") args.push_back("--token=" + secret);
      else setenv(c.var, secret.c_str(), 1);
      const auto e = parser_exit(args);
      // Unset right after the parse so that the env round of one case cannot leave the bad value
      // behind for the next case.
      unsetenv(c.var);
      EXPECT_EQ(e.status, 2);
      // rfind with position 0 matches only at the start, so this checks that stderr begins with
      // the message, which names the option and the reason without the value.
      EXPECT_EQ(e.err.rfind("--token: invalid value: invalid UTF-8 was detected in the value\n", 0), 0u) << e.err;
      EXPECT_EQ(e.out.find("SECRET"), std::string::npos) << e.out;
      EXPECT_EQ(e.err.find("SECRET"), std::string::npos) << e.err;
    }
  }
}

// With no arguments, the full top-level help goes to stderr with status 2, and its text is the
// same as what --help prints to stdout with status 0.
TEST_F(CommandLine, NoArgumentsPrintTheHelpAsAUsageError) {
  const auto e = parser_exit({});
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, parser_exit({"--help"}).out);
}

// --version and -V both print the version to stdout with status 0.
TEST_F(CommandLine, HelpAndVersion) {
  const auto version = parser_exit({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "0.1.2\n");
  EXPECT_EQ(parser_exit({"-V"}).out, "0.1.2\n");

  const auto top = parser_exit({"-h"});
  EXPECT_EQ(top.status, 0);
  EXPECT_EQ(top.err, "");
  EXPECT_EQ(top.out.rfind("Velmor tunnel relay user client\nUsage: velmor-tunnel [OPTIONS] SUBCOMMAND\n", 0), 0u);
  for (const char* shown : {"\n  open ", "\n  ssh ", "\n  help ", "Open a tunnel to a device and forward it to localhost until Ctrl-C"}) {
    EXPECT_NE(top.out.find(shown), std::string::npos) << shown;
  }
  // None of the hidden subcommands appears in the subcommand list.
  for (const char* hidden : {"\n  close", "\n  proxy", "\n  stdio", "\n  device"}) EXPECT_EQ(top.out.find(hidden), std::string::npos) << hidden;
  EXPECT_EQ(parser_exit({"help"}).out, top.out);

  // "help open", "open --help" and "open -h" print the same text, and it hides --ttl-ms and
  // SSH_ARGS even though open accepts both.
  const auto open = parser_exit({"help", "open"});
  EXPECT_EQ(open.status, 0);
  EXPECT_EQ(open.out, parser_exit({"open", "--help"}).out);
  EXPECT_EQ(open.out, parser_exit({"open", "-h"}).out);
  EXPECT_NE(open.out.find("--mode MODE=cli"), std::string::npos);
  EXPECT_NE(open.out.find("Extra source IPs/CIDRs allowed in public mode"), std::string::npos);
  EXPECT_EQ(open.out.find("--ttl-ms"), std::string::npos);
  EXPECT_EQ(open.out.find("SSH_ARGS"), std::string::npos);

  const auto device = parser_exit({"help", "device"});
  EXPECT_EQ(device.status, 0);
  EXPECT_NE(device.out.find("Play the device side of a session (development; the tunnels app does this on devices "
                            "with the device agent's token)"),
            std::string::npos);
  // Device help shows the option's default after "=" in the option line.
  EXPECT_NE(device.out.find("--ttl-ms TTL_MS=900000"), std::string::npos);
  const auto stdio = parser_exit({"stdio", "-h"});
  EXPECT_EQ(stdio.out.rfind("One stream on stdin/stdout, for `ssh -o ProxyCommand=\"velmor-tunnel stdio ...\"`\n", 0), 0u);
}

// Help names the variable behind each option. For ordinary options such as the profile or the
// relay URL it also shows the current value; for tokens it shows only the variable's name, so a
// secret set in the environment never appears.
TEST_F(CommandLine, HelpShowsFallbackValuesButNotSecrets) {
  setenv("VELMOR_PROFILE", "work", 1);
  setenv("VELMOR_TOKEN", "s3cret-user", 1);
  setenv("TUNNEL_DEVICE_TOKEN", "s3cret-device", 1);
  setenv("TUNNEL_RELAY_URL", "ws://relay.example", 1);
  const auto open = parser_exit({"open", "-h"}).out;
  EXPECT_NE(open.find("(Env:VELMOR_PROFILE=work)"), std::string::npos) << open;
  EXPECT_NE(open.find("(Env:VELMOR_TOKEN)"), std::string::npos);
  EXPECT_NE(open.find("(Env:VELMOR_ORG_ID)"), std::string::npos);
  EXPECT_EQ(open.find("s3cret"), std::string::npos);
  const auto device = parser_exit({"device", "-h"}).out;
  EXPECT_NE(device.find("(Env:TUNNEL_DEVICE_TOKEN)"), std::string::npos) << device;
  EXPECT_NE(device.find("(Env:TUNNEL_RELAY_URL=ws://relay.example)"), std::string::npos);
  EXPECT_EQ(device.find("s3cret"), std::string::npos);
}

// Protocol and mode names must match exactly, with no case folding, no trimming and no empty
// value; every failure's error is the list of accepted names.
TEST(ValueParsers, ProtocolAndMode) {
  EXPECT_EQ(*parse_protocol("tcp"), Protocol::tcp);
  EXPECT_EQ(*parse_protocol("http"), Protocol::http);
  EXPECT_EQ(*parse_protocol("https"), Protocol::https);
  EXPECT_EQ(*parse_mode("public"), TunnelMode::public_);
  EXPECT_EQ(*parse_mode("cli"), TunnelMode::cli);
  EXPECT_EQ(*parse_mode("http"), TunnelMode::http);
  for (const char* bad : {"TCP", " tcp", "tcp ", "", "udp", "Https"}) {
    ASSERT_FALSE(parse_protocol(bad)) << bad;
    EXPECT_EQ(parse_protocol(bad).error(), "tcp|http|https");
  }
  for (const char* bad : {"CLI", "cli ", "", "private", "Public"}) {
    ASSERT_FALSE(parse_mode(bad)) << bad;
    EXPECT_EQ(parse_mode(bad).error(), "public|cli|http");
  }
}

// Only a literal IP and port is accepted: no host names, the port is required, unsigned and within
// 0–65535, and brackets are required around IPv6 and refused around IPv4.
TEST(ValueParsers, SocketAddresses) {
  EXPECT_EQ(*parse_socket_addr("127.0.0.1:0"), ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(*parse_socket_addr("[::]:65535"), ip::tcp::endpoint(ip::make_address("::"), 65535));
  for (const char* bad : {"localhost:22", "127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:22", "[::1]", "1.2.3:4",
                          "127.0.0.1:+1", "[127.0.0.1]:1"}) {
    EXPECT_FALSE(parse_socket_addr(bad)) << bad;
  }
}

// Calls read_command on hand-built ArgMatches without the parser; each error carries a kind and a
// message.
TEST(Readers, ErrorsOfAParseResultReadDirectly) {
  ArgMatches none;
  auto r = read_command(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReaderError::Kind::missing_subcommand);
  EXPECT_EQ(r.error().message, "a subcommand is required but one was not provided");

  ArgMatches capital;
  capital.set_subcommand("Open", ArgMatches{});
  r = read_command(capital);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReaderError::Kind::unrecognized_subcommand);
  EXPECT_EQ(r.error().message, "the subcommand 'Open' wasn't recognized");

  // The parser normally fills profile with its default, so a hand-built stdio match without it
  // reads as a missing required argument.
  ArgMatches stdio_sub;
  stdio_sub.insert("relay_url", {CliValue(std::string("ws://r"))});
  stdio_sub.insert("session_id", {CliValue(std::string("s"))});
  stdio_sub.insert("target", {CliValue(std::string("h:1"))});
  ArgMatches stdio;
  stdio.set_subcommand("stdio", std::move(stdio_sub));
  r = read_command(stdio);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReaderError::Kind::missing_required_argument);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: profile");

  // The first missing field in reading order is the one reported.
  ArgMatches open;
  open.set_subcommand("open", ArgMatches{});
  r = read_command(open);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "the following required argument was not provided: device");
}

// take_one with a type that does not match the stored value fails with the id and leaves the value
// in place. A take with the right type removes the value, so a second take, like a take of an id
// never inserted, gives nullopt.
TEST(Readers, AccessorsTakeValuesOutAndKeepMismatches) {
  ArgMatches m;
  m.insert("port", {CliValue(std::string("22"))});
  m.insert("allow_ips", {CliValue(std::string("a")), CliValue(std::string("b"))});
  auto port = m.take_one<std::uint16_t>("port");
  ASSERT_FALSE(port);
  EXPECT_EQ(port.error().id, "port");
  EXPECT_TRUE(m.contains("port"));
  EXPECT_EQ(m.take_one<std::string>("port")->value(), "22");
  EXPECT_FALSE(m.contains("port"));
  EXPECT_EQ(*m.take_one<std::string>("port"), std::nullopt);
  EXPECT_EQ(m.take_all<std::string>("allow_ips")->value(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*m.take_all<std::string>("allow_ips"), std::nullopt);
  EXPECT_EQ(*m.take_one<std::string>("undefined"), std::nullopt);
}

// The port is stored as a string while ssh reads it as a number. The reader treats this mismatch
// as a fault in the definition rather than a user error: the process exits with status 101 and a
// message naming the field.
TEST(ReadersDeathTest, MismatchStopsWithStatus101) {
  ArgMatches sub;
  sub.insert("device", {CliValue(std::string("d"))});
  sub.insert("port", {CliValue(std::string("22"))});
  EXPECT_EXIT(
      {
        ArgMatches top;
        top.set_subcommand("ssh", std::move(sub));
        (void)read_command(top);
      },
      ::testing::ExitedWithCode(101), "Mismatch between definition and access of `port`\\. ");
}

// reader_error_exit wraps a reader message as a ParserExit with status 2, adding the top-level
// usage line and the --help hint, all on stderr.
TEST(Readers, ReaderErrorsAreFormattedAsUsageErrors) {
  const auto e = reader_error_exit("velmor-tunnel", "the following required argument was not provided: profile");
  EXPECT_EQ(e.status, 2);
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err,
            "the following required argument was not provided: profile\n"
            "Usage: velmor-tunnel [OPTIONS] SUBCOMMAND\n"
            "Run with --help for more information.\n");
}

}  // namespace
