#pragma once
// The option records of the subcommands that talk to the platform's APIs.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace velmor_tunnel::app {

// The mode of `open`: what kind of session the data API creates.
enum class TunnelMode { public_, cli, http };
std::string_view to_string(TunnelMode m) noexcept;  // "public", "cli", "http"

// The credential options shared by every subcommand except `device`.
struct AuthArgs {
  std::string profile = "default";
  std::optional<std::string> token;
  std::optional<std::string> api;          // the data API base
  std::optional<std::string> control_api;
  std::optional<std::string> org_id;
};

// The options of `open` (also built by `ssh`).
struct OpenArgs {
  std::string device;
  std::optional<std::string> tunnel;
  TunnelMode mode = TunnelMode::cli;
  boost::asio::ip::tcp::endpoint listen{boost::asio::ip::make_address_v4("127.0.0.1"), 0};
  std::optional<std::uint16_t> port;
  bool ssh = false;
  std::vector<std::string> ssh_args;
  std::vector<std::string> allow_ips;
  bool auto_knock = false;
  std::optional<std::uint64_t> ttl;     // minutes
  std::optional<std::uint64_t> ttl_ms;  // milliseconds
  AuthArgs auth;
};

}  // namespace velmor_tunnel::app
