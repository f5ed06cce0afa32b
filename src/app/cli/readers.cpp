/*
 * Converts a parsed command line into a Cli value by taking each subcommand's arguments out of its
 * ArgMatches under fixed ids and filling the matching command struct. read_command takes the
 * chosen subcommand and dispatches on its name to one reader per subcommand. Every reader except
 * read_device also reads the shared authentication arguments through read_auth_args. A missing
 * required value becomes a ReaderError that is passed back up the chain, while a value of the
 * wrong type ends the process through mismatch_failure. Because values are taken rather than
 * copied, each id can be read only once per parse.
 */
#include "app/cli/readers.hpp"

#include <cstdlib>

#include "app/log/stderr.hpp"

namespace velmor_tunnel::app {

namespace {

using Text = std::string;

// The message names the id as the definition spells it, for example "relay_url".
Unexpected<ReaderError> missing(std::string_view id) {
  return {ReaderError{ReaderError::Kind::missing_required_argument,
                      "the following required argument was not provided: " + std::string(id)}};
}

template <class T>
std::optional<T> take_optional(ArgMatches& m, std::string_view id) {
  // On a mismatch, mismatch_failure does not return, so the dereference below only runs on
  // success.
  auto r = m.template take_one<T>(id);
  if (!r) mismatch_failure(r.error());
  return std::move(*r);
}

template <class T>
Result<T, ReaderError> take_required(ArgMatches& m, std::string_view id) {
  auto v = take_optional<T>(m, id);
  // An absent value becomes the missing_required_argument error for this id.
  if (!v) return missing(id);
  return std::move(*v);
}

std::vector<Text> take_list(ArgMatches& m, std::string_view id) {
  auto r = m.take_all<Text>(id);
  if (!r) mismatch_failure(r.error());
  // An id with no entry gives an empty list rather than an error.
  return r->value_or(std::vector<Text>{});
}

// Assigns a required field or returns its error from the enclosing reader.
#define VT_READ_REQUIRED(field, type, matches, id) \
  do {                                             \
    auto v_ = take_required<type>(matches, id);    \
    if (!v_) return unexpected(std::move(v_).error()); \
    field = std::move(*v_);                        \
  } while (0)

// Like VT_READ_REQUIRED, it is wrapped in do/while(0) so that each use acts as one statement. An
// error from read_auth_args leaves the enclosing reader at once.
#define VT_READ_AUTH(field, matches)                    \
  do {                                                  \
    auto a_ = read_auth_args(matches);                  \
    if (!a_) return unexpected(std::move(a_).error());  \
    field = std::move(*a_);                             \
  } while (0)

Result<CliCommand, ReaderError> read_open(ArgMatches& m) {
  OpenArgs a;
  VT_READ_REQUIRED(a.device, Text, m, "device");
  a.tunnel = take_optional<Text>(m, "tunnel");
  VT_READ_REQUIRED(a.mode, TunnelMode, m, "mode");
  VT_READ_REQUIRED(a.listen, SocketAddr, m, "listen");
  a.port = take_optional<std::uint16_t>(m, "port");
  VT_READ_REQUIRED(a.ssh, bool, m, "ssh");
  a.ssh_args = take_list(m, "ssh_args");
  a.allow_ips = take_list(m, "allow_ips");
  VT_READ_REQUIRED(a.auto_knock, bool, m, "auto_knock");
  a.ttl = take_optional<std::uint64_t>(m, "ttl");
  a.ttl_ms = take_optional<std::uint64_t>(m, "ttl_ms");
  VT_READ_AUTH(a.auth, m);
  return CliCommand(Open{std::move(a)});
}

Result<CliCommand, ReaderError> read_ssh(ArgMatches& m) {
  Ssh s;
  VT_READ_REQUIRED(s.device, Text, m, "device");
  s.tunnel = take_optional<Text>(m, "tunnel");
  s.port = take_optional<std::uint16_t>(m, "port");
  s.ttl = take_optional<std::uint64_t>(m, "ttl");
  s.ssh_args = take_list(m, "ssh_args");
  VT_READ_AUTH(s.auth, m);
  return CliCommand(std::move(s));
}

Result<CliCommand, ReaderError> read_close(ArgMatches& m) {
  Close c;
  // Required fields are read in order and the first failure returns, so if both agent_id and
  // tunnel_id are missing, only agent_id is reported.
  VT_READ_REQUIRED(c.agent_id, Text, m, "agent_id");
  VT_READ_REQUIRED(c.tunnel_id, Text, m, "tunnel_id");
  VT_READ_REQUIRED(c.session_id, Text, m, "session_id");
  VT_READ_REQUIRED(c.relay_id, Text, m, "relay_id");
  VT_READ_AUTH(c.auth, m);
  return CliCommand(std::move(c));
}

Result<CliCommand, ReaderError> read_proxy(ArgMatches& m) {
  Proxy p;
  VT_READ_REQUIRED(p.relay_url, Text, m, "relay_url");
  VT_READ_REQUIRED(p.session_id, Text, m, "session_id");
  VT_READ_REQUIRED(p.target, Text, m, "target");
  VT_READ_REQUIRED(p.listen, SocketAddr, m, "listen");
  VT_READ_AUTH(p.auth, m);
  return CliCommand(std::move(p));
}

Result<CliCommand, ReaderError> read_stdio(ArgMatches& m) {
  Stdio s;
  VT_READ_REQUIRED(s.relay_url, Text, m, "relay_url");
  VT_READ_REQUIRED(s.session_id, Text, m, "session_id");
  VT_READ_REQUIRED(s.target, Text, m, "target");
  VT_READ_AUTH(s.auth, m);
  return CliCommand(std::move(s));
}

// No authentication arguments are read here; the token and ttl_ms are required fields of the
// command itself.
Result<CliCommand, ReaderError> read_device(ArgMatches& m) {
  Device d;
  VT_READ_REQUIRED(d.relay_url, Text, m, "relay_url");
  VT_READ_REQUIRED(d.session_id, Text, m, "session_id");
  VT_READ_REQUIRED(d.agent_id, Text, m, "agent_id");
  VT_READ_REQUIRED(d.tunnel_id, Text, m, "tunnel_id");
  VT_READ_REQUIRED(d.target, Text, m, "target");
  VT_READ_REQUIRED(d.protocol, proto::msg::Protocol, m, "protocol");
  VT_READ_REQUIRED(d.token, Text, m, "token");
  VT_READ_REQUIRED(d.ttl_ms, std::uint64_t, m, "ttl_ms");
  return CliCommand(std::move(d));
}

}  // namespace

void mismatch_failure(const Mismatch& m) {
  write_stderr("Mismatch between definition and access of `" + m.id + "`. " + m.description + "\n");
  // _Exit ends the process with status 101 at once, without running destructors or atexit
  // handlers.
  std::_Exit(101);
}

Result<AuthArgs, ReaderError> read_auth_args(ArgMatches& m) {
  AuthArgs a;
  VT_READ_REQUIRED(a.profile, Text, m, "profile");
  a.token = take_optional<Text>(m, "token");
  a.api = take_optional<Text>(m, "api");
  a.control_api = take_optional<Text>(m, "control_api");
  a.org_id = take_optional<Text>(m, "org_id");
  return a;
}

Result<Cli, ReaderError> read_command(ArgMatches& matches) {
  auto sub = matches.take_subcommand();
  if (!sub) {
    return unexpected(ReaderError{ReaderError::Kind::missing_subcommand,
                                  "a subcommand is required but one was not provided"});
  }
  // Plain references, not a structured binding: clang 14 cannot capture bindings in a lambda.
  const std::string& name = sub->first;
  ArgMatches& m = sub->second;
  // The lambda lets every branch return a Result, so one error check below covers all six readers
  // and the unknown-name case.
  Result<CliCommand, ReaderError> command = [&]() -> Result<CliCommand, ReaderError> {
    if (name == "open") return read_open(m);
    if (name == "ssh") return read_ssh(m);
    if (name == "close") return read_close(m);
    if (name == "proxy") return read_proxy(m);
    if (name == "stdio") return read_stdio(m);
    if (name == "device") return read_device(m);
    // Any name outside the six known ones gives unrecognized_subcommand.
    return unexpected(ReaderError{ReaderError::Kind::unrecognized_subcommand,
                                  "the subcommand '" + name + "' wasn't recognized"});
  }();
  if (!command) return unexpected(std::move(command).error());
  return Cli{std::move(*command)};
}

}  // namespace velmor_tunnel::app
