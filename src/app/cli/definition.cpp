/*
 * Builds the command-line grammar on CLI11 and turns a parse into ArgMatches. build_cli declares
 * each subcommand from a table through SubBuilder, which records every argument's id and ArgKind
 * in that subcommand's SubSpec inside the shared Impl. parse_command_line cuts off the words after
 * "--" for subcommands that take ssh_args, rejects an unknown subcommand, then lets CLI11 parse
 * the rest. sub_matches reads the chosen subcommand's results back through the same convert its
 * validators ran. Usage errors exit with status 2, a message and a usage line; help and version
 * exit with 0.
 */
#include "app/cli/definition.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include <CLI/CLI.hpp>
#include <boost/asio/ip/address.hpp>

#include "app/cli/numbers.hpp"
#include "app/text/utf8_text.hpp"

namespace velmor_tunnel::app {

namespace {

namespace ip = boost::asio::ip;

// Options in this group are accepted but left out of the help. CLI11's own way (the empty
// group) also blanks the option's name in error messages, so the formatter drops this group.
constexpr const char* HIDDEN_GROUP = "Hidden";

// The kind picks both the validator and the CliValue that a text becomes.
enum class ArgKind { text, text_list, trailing_texts, u16, u64, flag, socket, mode, proto };

struct ArgSpec {
  std::string id;
  ArgKind kind;
  CLI::Option* opt = nullptr;  // none for TrailingTexts
};

struct SubSpec {
  CLI::App* app = nullptr;
  std::vector<ArgSpec> args;
  bool takes_trailing = false;  // has ssh_args, the words after "--"
};

// One routine serves both the validators and sub_matches, so a text that passes its check also
// converts later. UTF-8 is checked first for every kind. u16 bounds the number at 65535 before the
// cast, so "70000" is refused rather than wrapped.
Result<CliValue, std::string> convert(ArgKind kind, const std::string& text) {
  if (!is_valid_utf8(text)) return unexpected(std::string("invalid UTF-8 was detected in the value"));
  switch (kind) {
    case ArgKind::text:
    case ArgKind::text_list:
    case ArgKind::trailing_texts: return CliValue(text);
    case ArgKind::u16: {
      auto n = parse_unsigned(text, 65535);
      if (!n) return unexpected(std::move(n).error());
      return CliValue(static_cast<std::uint16_t>(*n));
    }
    case ArgKind::u64: {
      auto n = parse_unsigned(text, UINT64_MAX);
      if (!n) return unexpected(std::move(n).error());
      return CliValue(*n);
    }
    case ArgKind::socket: {
      auto a = parse_socket_addr(text);
      if (!a) return unexpected(std::move(a).error());
      return CliValue(*a);
    }
    case ArgKind::mode: {
      auto m = parse_mode(text);
      if (!m) return unexpected(std::move(m).error());
      return CliValue(*m);
    }
    case ArgKind::proto: {
      auto p = parse_protocol(text);
      if (!p) return unexpected(std::move(p).error());
      return CliValue(*p);
    }
    // sub_matches reads flags from their count, not through here.
    case ArgKind::flag: return CliValue(true);
  }
  // Reached only with a value outside the enumerators.
  return unexpected(std::string("unknown value type"));
}

// Whether an error may quote the value: never for a credential.
enum class Quote { value, nothing };

CLI::Validator value_check(ArgKind kind, Quote quote = Quote::value) {
  return CLI::Validator(
      [kind, quote](std::string& v) -> std::string {
        auto r = convert(kind, v);
        if (r) return {};
        // For a credential, the message names the problem without echoing v.
        if (quote == Quote::nothing) return "invalid value: " + r.error();
        return "invalid value '" + v + "': " + r.error();
      },
      "");
}

// CLI11's layout, with the current value of an environment fallback shown unless it is secret,
// the hidden group left out, and no cross-references to (possibly hidden) conflicting options.
class Formatter final : public CLI::Formatter {
 public:
  // The map is shared with Impl, so values that env() records after the formatter is installed
  // still show up.
  explicit Formatter(std::shared_ptr<const std::map<const CLI::Option*, std::string>> env_shown)
      : env_shown_(std::move(env_shown)) {}

  std::string make_group(std::string group, bool is_positional, std::vector<const CLI::Option*> opts) const override {
    // An empty text leaves the group, heading included, out of the help.
    if (group == HIDDEN_GROUP) return {};
    return CLI::Formatter::make_group(std::move(group), is_positional, std::move(opts));
  }

  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    // A type size of zero marks an option without a value, such as a flag, which shows no value
    // name, default or REQUIRED.
    if (opt->get_type_size() != 0) {
      if (!opt->get_type_name().empty()) out += " " + opt->get_type_name();
      if (!opt->get_default_str().empty()) out += "=" + opt->get_default_str();
      if (opt->get_required()) out += " REQUIRED";
    }
    if (!opt->get_envname().empty()) {
      out += " (Env:" + opt->get_envname();
      // A value shows only when env() recorded one. secret() never does, so a credential shows
      // just its variable's name.
      if (auto it = env_shown_->find(opt); it != env_shown_->end()) out += "=" + it->second;
      out += ")";
    }
    return out;
  }

 private:
  std::shared_ptr<const std::map<const CLI::Option*, std::string>> env_shown_;
};

}  // namespace

struct CliDefinition::Impl {
  std::unique_ptr<CLI::App> app;
  // Kept in the table's order; both finds are linear scans.
  std::vector<std::pair<std::string, SubSpec>> subs;  // in definition order
  CLI::App* help = nullptr;
  CLI::Option* help_command = nullptr;
  std::shared_ptr<std::map<const CLI::Option*, std::string>> env_shown =
      std::make_shared<std::map<const CLI::Option*, std::string>>();

  // Null for any command not declared from the table, the help subcommand included.
  const SubSpec* find(const CLI::App* sub) const {
    for (const auto& [name, s] : subs) {
      if (s.app == sub) return &s;
    }
    return nullptr;
  }
  const SubSpec* find(std::string_view name) const {
    for (const auto& [n, s] : subs) {
      if (n == name) return &s;
    }
    return nullptr;
  }
};

namespace {

// Declares the arguments of one subcommand in table order and records their ids and kinds.
class SubBuilder {
 public:
  SubBuilder(CliDefinition::Impl& impl, SubSpec& spec) : impl_(impl), spec_(spec) {}

  // The displayed name is the id upper-cased: "agent_id" shows as "AGENT_ID".
  CLI::Option* positional(std::string id, ArgKind kind, bool required, std::string help = {}) {
    std::string name = id;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    auto* o = spec_.app->add_option(name)->description(help)->check(value_check(kind));
    if (required) o->required();
    spec_.args.push_back({std::move(id), kind, o});
    return o;
  }

  // ssh_args: every word after "--", never a word before it.
  void trailing(std::string id) {
    // No CLI11 option backs this argument; sub_matches takes its values from the words cut off
    // after "--".
    spec_.takes_trailing = true;
    spec_.args.push_back({std::move(id), ArgKind::trailing_texts, nullptr});
  }

  CLI::Option* option(std::string id, std::string names, std::string value_name, ArgKind kind,
                      std::string help = {}, Quote quote = Quote::value) {
    auto* o = spec_.app->add_option(names)->description(help)->type_name(value_name)->check(value_check(kind, quote));
    // A list option takes one value per occurrence and keeps them all, so "--allow-ip a --allow-ip
    // b" gives [a, b]. Any other option given twice is an error.
    if (kind == ArgKind::text_list) {
      o->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    } else {
      o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    }
    spec_.args.push_back({std::move(id), kind, o});
    return o;
  }

  CLI::Option* flag(std::string id, std::string names, std::string help) {
    // disable_flag_override refuses a value such as --ssh=false, and a repeated flag is an error.
    auto* o = spec_.app->add_flag(names)->description(help)->disable_flag_override()->multi_option_policy(
        CLI::MultiOptionPolicy::Throw);
    spec_.args.push_back({std::move(id), ArgKind::flag, o});
    return o;
  }

  // The environment fallback, its current value shown in the help.
  void env(CLI::Option* o, const char* var) {
    o->envname(var);
    // An unset or empty variable leaves nothing to show.
    if (const char* v = std::getenv(var); v != nullptr && *v != '\0') (*impl_.env_shown)[o] = v;
  }

  // A credential, from the command line or the variable: its value is shown nowhere, neither
  // in the help (only the variable's name) nor in an error about it.
  CLI::Option* secret(std::string id, std::string names, std::string value_name, const char* var, std::string help) {
    // Quote::nothing keeps the value out of validator errors. Setting envname directly instead of
    // through env() keeps it out of env_shown.
    auto* o = option(std::move(id), std::move(names), std::move(value_name), ArgKind::text, std::move(help),
                     Quote::nothing);
    o->envname(var);
    return o;
  }

  void auth_args() {
    // Without the option or its variable, the profile is "default".
    env(option("profile", "--profile", "PROFILE", ArgKind::text, "`~/.velmor/config` profile to use")
            ->default_val("default"),
        "VELMOR_PROFILE");
    secret("token", "--token", "TOKEN", "VELMOR_TOKEN", "Bearer token; overrides the profile");
    env(option("api", "--api", "API", ArgKind::text, "Data API base URL; overrides the profile's BASE_DATA_URL"),
        "VELMOR_DATA_ENDPOINT");
    env(option("control_api", "--control-api", "CONTROL_API", ArgKind::text,
               "Control API base URL; overrides the profile's BASE_URL"),
        "VELMOR_CONTROL_ENDPOINT");
    env(option("org_id", "--org-id", "ORG_ID", ArgKind::text), "VELMOR_ORG_ID");
  }

 private:
  CliDefinition::Impl& impl_;
  SubSpec& spec_;
};

const std::string& device_ttl_ms_default() {
  // The device's default session lifetime, 900000 ms or 15 minutes, built once as the text that
  // default_val and sub_matches read.
  static const std::string text = std::to_string(900000);
  return text;
}

constexpr const char* DEVICE_HELP = "Device id, or its name / display name in Velmor";
constexpr const char* TTL_HELP = "Session lifetime in minutes; defaults to the tunnel's timeout";

void define_open(SubBuilder& b) {
  b.positional("device", ArgKind::text, true, DEVICE_HELP);
  b.positional("tunnel", ArgKind::text, false,
               "Tunnel name or id as configured on the device. Optional when the device has exactly one "
               "tunnel of the right kind");
  b.option("mode", "--mode", "MODE", ArgKind::mode,
           "`cli` (default) forwards a localhost port through the relay; `public` binds a port on the relay "
           "and prints the address")
      ->default_val("cli");
  b.option("listen", "--listen", "LISTEN", ArgKind::socket, "Local listen address; port 0 picks a free one")
      ->default_val("127.0.0.1:0");
  b.option("port", "-p,--port", "PORT", ArgKind::u16, "Local port to listen on (overrides the port in --listen)");
  b.flag("ssh", "--ssh",
         "Start ssh through the tunnel; the session closes when it exits. Picks the device's SSH tunnel, "
         "creating one if it has none. Arguments after `--` are passed to ssh");
  b.trailing("ssh_args");
  b.option("allow_ips", "--allow-ip", "ALLOW_IPS", ArgKind::text_list, "Extra source IPs/CIDRs allowed in public mode");
  b.flag("auto_knock", "--auto-knock", "Public mode: restrict the port to your own public IP");
  auto* ttl = b.option("ttl", "--ttl", "TTL", ArgKind::u64, TTL_HELP);
  // Accepted, but absent from the help through the hidden group.
  auto* ttl_ms = b.option("ttl_ms", "--ttl-ms", "TTL_MS", ArgKind::u64)->group(HIDDEN_GROUP);
  // --ttl and --ttl-ms cannot both be given.
  ttl->excludes(ttl_ms);
  b.auth_args();
}

void define_ssh(SubBuilder& b) {
  b.positional("device", ArgKind::text, true, DEVICE_HELP);
  b.positional("tunnel", ArgKind::text, false, "Tunnel name or id; defaults to the device's SSH tunnel");
  b.option("port", "-p,--port", "PORT", ArgKind::u16, "Local port to listen on; default a free one");
  b.option("ttl", "--ttl", "TTL", ArgKind::u64, TTL_HELP);
  b.trailing("ssh_args");
  b.auth_args();
}

void define_close(SubBuilder& b) {
  b.positional("agent_id", ArgKind::text, true);
  b.positional("tunnel_id", ArgKind::text, true);
  b.positional("session_id", ArgKind::text, true);
  // A required option rather than a positional, unlike the three ids before it.
  b.option("relay_id", "--relay-id", "RELAY_ID", ArgKind::text)->required();
  b.auth_args();
}

void define_relay_session(SubBuilder& b, const char* target_help) {
  // The relay URL may come from TUNNEL_RELAY_URL instead, which also satisfies required.
  b.env(b.option("relay_url", "--relay-url", "RELAY_URL", ArgKind::text)->required(), "TUNNEL_RELAY_URL");
  b.option("session_id", "--session-id", "SESSION_ID", ArgKind::text)->required();
  b.option("target", "--target", "TARGET", ArgKind::text, target_help)->required();
}

void define_proxy(SubBuilder& b) {
  define_relay_session(b, "Target the session was created for, `host:port`");
  b.option("listen", "--listen", "LISTEN", ArgKind::socket)->default_val("127.0.0.1:2222");
  b.auth_args();
}

void define_stdio(SubBuilder& b) {
  // stdio's target carries no help text.
  define_relay_session(b, "");
  b.auth_args();
}

void define_device(SubBuilder& b) {
  b.env(b.option("relay_url", "--relay-url", "RELAY_URL", ArgKind::text)->required(), "TUNNEL_RELAY_URL");
  b.option("session_id", "--session-id", "SESSION_ID", ArgKind::text)->required();
  b.option("agent_id", "--agent-id", "AGENT_ID", ArgKind::text)->default_val("agent");
  b.option("tunnel_id", "--tunnel-id", "TUNNEL_ID", ArgKind::text)->default_val("tunnel");
  b.option("target", "--target", "TARGET", ArgKind::text)->required();
  b.option("protocol", "--protocol", "PROTOCOL", ArgKind::proto)->default_val("tcp");
  // Required, but the token may come from TUNNEL_DEVICE_TOKEN as well.
  b.secret("token", "--token", "TOKEN", "TUNNEL_DEVICE_TOKEN", "Credential presented to the relay (a device agent token)")
      ->required();
  b.option("ttl_ms", "--ttl-ms", "TTL_MS", ArgKind::u64)->default_val(device_ttl_ms_default());
}

// Builds the subcommand's matches from its SubSpec. A flag always gets one boolean, true when
// given. Other arguments take the given values, else their default text, else stay out of the
// matches, so an omitted --port leaves no "port" entry.
ArgMatches sub_matches(const SubSpec& spec, const std::vector<std::string>& trailing) {
  ArgMatches m;
  for (const auto& a : spec.args) {
    if (a.kind == ArgKind::flag) {
      m.insert(a.id, {CliValue(a.opt->count() > 0)});
      continue;
    }
    std::vector<std::string> raw;
    if (a.kind == ArgKind::trailing_texts) raw = trailing;
    else if (a.opt->count() > 0) raw = a.opt->results();
    else if (!a.opt->get_default_str().empty()) raw = {a.opt->get_default_str()};
    if (raw.empty()) continue;
    std::vector<CliValue> values;
    values.reserve(raw.size());
    // Every value has passed its check (defaults are valid by construction).
    for (const auto& r : raw) values.push_back(std::move(convert(a.kind, r)).value());
    m.insert(a.id, std::move(values));
  }
  return m;
}

std::string full_help(const CLI::App& app, const std::string& name) {
  // The complete help of app, headed by name as its usage command.
  return app.get_formatter()->make_help(&app, name, CLI::AppFormatMode::Normal);
}

std::string unrecognized_subcommand(const std::string& name) {
  // The name may be invalid UTF-8, so it is shown lossily.
  return "the subcommand '" + utf8_lossy(name) + "' wasn't recognized";
}

// CLI11's own text lists the unexpected words in reverse order; they are listed here as given,
// from the first command (top level first) that kept any.
std::string not_expected(const CLI::App& app, const char* cli11_text) {
  std::vector<std::string> words = app.remaining(false);
  // Descends through the first chosen subcommand of each level until one holds leftover words.
  for (const CLI::App* cur = &app; words.empty() && !cur->get_subcommands().empty();) {
    cur = cur->get_subcommands().front();
    words = cur->remaining(false);
  }
  // Without leftover words, CLI11's own message stands.
  if (words.empty()) return cli11_text;
  std::string text = words.size() > 1 ? "The following arguments were not expected:"
                                      : "The following argument was not expected:";
  for (const auto& w : words) text += " " + w;
  return text;
}

}  // namespace

Result<proto::msg::Protocol, std::string> parse_protocol(std::string_view text) {
  using proto::msg::Protocol;
  if (text == "tcp") return Protocol::tcp;
  if (text == "http") return Protocol::http;
  if (text == "https") return Protocol::https;
  // The error text lists the accepted values.
  return unexpected(std::string("tcp|http|https"));
}

Result<TunnelMode, std::string> parse_mode(std::string_view text) {
  if (text == "public") return TunnelMode::public_;
  if (text == "cli") return TunnelMode::cli;
  if (text == "http") return TunnelMode::http;
  return unexpected(std::string("public|cli|http"));
}

Result<SocketAddr, std::string> parse_socket_addr(std::string_view text) {
  const std::string bad = "invalid socket address syntax";
  std::string_view host;
  std::string_view port;
  bool v6 = false;
  // A bracketed address is IPv6: "[::1]:22" gives host "::1" and port "22". Anything else splits
  // at the last colon and must be IPv4, so "::1:22" fails.
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return unexpected(bad);
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return unexpected(bad);
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Only plain digits pass, so "+22" and an empty port are refused before parse_unsigned, whose
  // bound refuses "65536".
  if (port.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return unexpected(bad);
  }
  auto p = parse_unsigned(port, 65535);
  if (!p) return unexpected(bad);
  boost::system::error_code ec;
  ip::address addr;
  if (v6) addr = ip::make_address_v6(std::string(host), ec);
  else addr = ip::make_address_v4(std::string(host), ec);
  // Every failure gives the same text, whatever part was wrong.
  if (ec) return unexpected(bad);
  return SocketAddr(addr, static_cast<std::uint16_t>(*p));
}

CliDefinition::CliDefinition(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, so the unique_ptr can destroy it.
CliDefinition::CliDefinition(CliDefinition&&) noexcept = default;
CliDefinition& CliDefinition::operator=(CliDefinition&&) noexcept = default;
CliDefinition::~CliDefinition() = default;
CLI::App& CliDefinition::app() { return *impl_->app; }

CliDefinition build_cli() {
  auto impl = std::make_unique<CliDefinition::Impl>();
  impl->app = std::make_unique<CLI::App>(std::string(PROGRAM_ABOUT), std::string(PROGRAM_NAME));
  auto& app = *impl->app;
  // Set before the subcommands are added, so that they inherit it.
  app.formatter(std::make_shared<Formatter>(impl->env_shown));
  app.set_version_flag("-V,--version", std::string(PROGRAM_VERSION));
  // A parse without a subcommand is an error, so parse_command_line can take the front of
  // get_subcommands after a successful parse.
  app.require_subcommand(1);

  struct SubDef {
    const char* name;
    const char* description;
    bool hidden;
    void (*define)(SubBuilder&);
  };
  // The table's order is the order of subs and of declaration.
  static constexpr SubDef defs[] = {
      {"open", "Open a tunnel to a device and forward it to localhost until Ctrl-C", false, define_open},
      {"ssh",
       "SSH to a device through a private tunnel. Uses the device's SSH tunnel, creating one (localhost:22, the "
       "device type's ssh user) if it has none. Arguments after `--` are passed to ssh",
       false, define_ssh},
      {"close", "Close a session opened with `open`", true, define_close},
      {"proxy", "Forward a local port through the relay for an existing session", true, define_proxy},
      {"stdio", "One stream on stdin/stdout, for `ssh -o ProxyCommand=\"velmor-tunnel stdio ...\"`", true,
       define_stdio},
      {"device",
       "Play the device side of a session (development; the tunnels app does this on devices with the device "
       "agent's token)",
       true, define_device},
  };
  impl->subs.reserve(std::size(defs));
  for (const auto& d : defs) {
    SubSpec spec;
    spec.app = app.add_subcommand(d.name, d.description);
    // An empty group keeps the subcommand out of the help while it still parses.
    if (d.hidden) spec.app->group("");
    // The builder writes into the element already stored in subs, so the ArgSpecs land where find
    // returns them.
    auto& stored = impl->subs.emplace_back(d.name, std::move(spec)).second;
    SubBuilder b(*impl, stored);
    d.define(b);
  }
  // help is not in subs, so find returns null for it and parse_command_line handles it on its own.
  impl->help = app.add_subcommand("help", "Print this message or the help of the given subcommand");
  impl->help_command = impl->help->add_option("COMMAND")
                           ->description("The subcommand whose help to print")
                           ->check(value_check(ArgKind::text));
  return CliDefinition(std::move(impl));
}

// The name joins each chosen level, such as "prog open" after an error inside open, and the usage
// line is that command's. The text fills the error-stream slot, with exit status 2.
ParserExit usage_error(CliDefinition& def, std::string_view message) {
  const CLI::App* cur = &def.app();
  std::string name = cur->get_name();
  while (!cur->get_subcommands().empty()) {
    cur = cur->get_subcommands().front();
    name += " " + cur->get_name();
  }
  std::string text(message);
  text += "\n";
  // Every command of the definition shares our Formatter, a CLI::Formatter.
  text += static_cast<const CLI::Formatter&>(*cur->get_formatter()).make_usage(cur, name);
  text += "Run with --help for more information.\n";
  return ParserExit{2, {}, std::move(text)};
}

ParseOutcome parse_command_line(CliDefinition& def, std::string_view program_name, std::vector<std::string> args) {
  auto& impl = def.impl();
  auto& app = *impl.app;
  app.name(std::string(program_name));
  // With no words at all, the full help is returned as an error with status 2.
  if (args.empty()) return ParserExit{2, {}, full_help(app, app.get_name())};

  // CLI11 would hand the words after "--" to the first free positional (the tunnel); ssh_args
  // take them all, and only them, so they are cut off before CLI11 sees the line.
  std::vector<std::string> trailing;
  // The first word not starting with '-' is taken as the subcommand. In "open dev -- -v" it is
  // "open"; trailing becomes ["-v"] while args keep ["open", "dev"].
  const auto sub = std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-'); });
  if (sub != args.end()) {
    // The top level takes no words of its own, so the first one names the subcommand. CLI11
    // would take an unknown one for a stray word: it would print the help for a --help beside
    // it, and otherwise complain that no subcommand was given.
    if (impl.find(*sub) == nullptr && *sub != impl.help->get_name()) {
      return usage_error(def, unrecognized_subcommand(*sub));
    }
    if (const SubSpec* spec = impl.find(*sub); spec != nullptr && spec->takes_trailing) {
      // Only open and ssh declare ssh_args; for the others a "--" goes to CLI11 unchanged.
      if (auto dd = std::find(sub + 1, args.end(), std::string("--")); dd != args.end()) {
        trailing.assign(dd + 1, args.end());
        args.erase(dd, args.end());
      }
    }
  }

  // CLI11's parse of a vector takes the words last-first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ExtrasError& e) {
    // Leftover words get the message from not_expected, which lists them as typed.
    return usage_error(def, not_expected(app, e.what()));
  } catch (const CLI::ParseError& e) {
    // Status 0 marks a help or version request; CLI11's exit writes its text into the two captured
    // streams.
    if (e.get_exit_code() == 0) {
      std::ostringstream out;
      std::ostringstream err;
      app.exit(e, out, err);
      return ParserExit{0, out.str(), err.str()};
    }
    return usage_error(def, e.what());
  }
  // Checked after CLI11, so its errors are reported first.
  for (const auto& t : trailing) {
    if (!is_valid_utf8(t)) return usage_error(def, "SSH_ARGS: invalid UTF-8 was detected in the value");
  }

  CLI::App* chosen = app.get_subcommands().front();
  if (chosen == impl.help) {
    // A plain "help" gives the top-level help in the output slot with status 0.
    if (impl.help_command->count() == 0) return ParserExit{0, full_help(app, app.get_name()), {}};
    const std::string name = impl.help_command->results().front();
    // "help help" shows the help subcommand's own help.
    if (name == "help") return ParserExit{0, full_help(*impl.help, app.get_name() + " help"), {}};
    const SubSpec* spec = impl.find(name);
    if (spec == nullptr) return usage_error(def, unrecognized_subcommand(name));
    return ParserExit{0, full_help(*spec->app, app.get_name() + " " + name), {}};
  }
  ArgMatches top;
  // chosen is not help here, so find returns its SubSpec.
  top.set_subcommand(chosen->get_name(), sub_matches(*impl.find(chosen), trailing));
  return top;
}

ParserExit reader_error_exit(std::string_view program_name, std::string_view message) {
  // A fresh definition holds no parse state, so the usage line is the top level's.
  CliDefinition fresh = build_cli();
  fresh.app().name(std::string(program_name));
  return usage_error(fresh, message);
}

std::string program_name_from(std::string_view argv0) {
  // Keeps what follows the last '/': "/usr/bin/prog" gives "prog", and "dir/" leaves nothing, so
  // PROGRAM_NAME is used.
  const auto slash = argv0.rfind('/');
  std::string name(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
  return name.empty() ? std::string(PROGRAM_NAME) : name;
}

}  // namespace velmor_tunnel::app
