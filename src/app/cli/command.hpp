/*
 * Each alternative of CliCommand holds one subcommand's parsed values. Open wraps OpenArgs; Ssh,
 * Close, Proxy and Stdio hold their own fields plus AuthArgs; Device carries its relay credential
 * directly in token.
 */
#pragma once
// The chosen subcommand with its options, as the readers fill it from the command line.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/open/args.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"

namespace velmor_tunnel::app {

struct Open {
  OpenArgs args;
};

struct Ssh {
  std::string device;
  std::optional<std::string> tunnel;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> ttl;  // minutes
  // The words given after "--", in order.
  std::vector<std::string> ssh_args;
  AuthArgs auth;
};

struct Close {
  std::string agent_id;
  std::string tunnel_id;
  std::string session_id;
  std::string relay_id;
  AuthArgs auth;
};

struct Proxy {
  std::string relay_url;
  std::string session_id;
  std::string target;
  boost::asio::ip::tcp::endpoint listen;
  AuthArgs auth;
};

struct Stdio {
  std::string relay_url;
  std::string session_id;
  std::string target;
  AuthArgs auth;
};

struct Device {
  std::string relay_url;
  std::string session_id;
  std::string agent_id;
  std::string tunnel_id;
  std::string target;
  proto::msg::Protocol protocol = proto::msg::Protocol::tcp;
  std::string token;
  // Milliseconds, unlike Ssh::ttl, which counts minutes.
  std::uint64_t ttl_ms = 0;
};

using CliCommand = std::variant<Open, Ssh, Close, Proxy, Stdio, Device>;

struct Cli {
  CliCommand command;
};

}  // namespace velmor_tunnel::app
