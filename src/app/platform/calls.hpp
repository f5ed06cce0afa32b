#pragma once
// The requests the program sends to the control API and the data API. Ids go into the paths
// as single percent-encoded segments; bodies are compact JSON with members in key order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "app/command_error.hpp"
#include "app/open/args.hpp"
#include "app/platform/http_client.hpp"
#include "app/platform/tunnel_def.hpp"

namespace velmor_tunnel::app {

inline constexpr std::string_view DEVICE_SEARCH_PAGE_SIZE = "50";
inline constexpr std::uint64_t SSH_TUNNEL_TIMEOUT_MS = 1800000;

// The bodies of tunnel creation and session creation.
nlohmann::json create_tunnel_body(const std::optional<std::string>& ssh_username);
nlohmann::json create_session_body(const OpenArgs& args);

// GET {control_url}/devices/?search=..&archived=false&per_page=50: the `results` records.
boost::asio::awaitable<CommandResult<std::vector<nlohmann::json>>> search_devices(
    const HttpClient& client, std::string control_url, std::string device_text);

// GET {data_url}/agents/{device}/channels/tunnels/aggregate: the readable tunnels in id order.
boost::asio::awaitable<CommandResult<std::vector<TunnelDef>>> list_tunnels(
    const HttpClient& client, std::string data_url, std::string device_id);

// GET {control_url}/devices/{device}/: the device type's ssh user, when it has one.
boost::asio::awaitable<CommandResult<std::optional<std::string>>> fetch_ssh_username(
    const HttpClient& client, std::string control_url, std::string device_id);

// POST {data_url}/agents/{device}/tunnels: the created tunnel.
boost::asio::awaitable<CommandResult<TunnelDef>> create_tunnel(
    const HttpClient& client, std::string data_url, std::string device_id,
    std::optional<std::string> ssh_username);

// POST {data_url}/agents/{device}/tunnels/{tunnel}/sessions: the answer as it came.
boost::asio::awaitable<CommandResult<nlohmann::json>> request_session(
    const HttpClient& client, std::string data_url, std::string device_id,
    std::string tunnel_id, nlohmann::json body);

// DELETE {data_url}/agents/{device}/tunnels/{tunnel}/sessions/{session}?relay_id=..: the raw
// answer, for callers that read it themselves.
boost::asio::awaitable<Result<HttpResponse, HttpError>> delete_session(
    const HttpClient& client, std::string data_url, std::string device_id,
    std::string tunnel_id, std::string session_id, std::string relay_id);

// What names one created session in its deletion.
struct SessionKey {
  std::string data_url;
  std::string device_id;
  std::string tunnel_id;
  std::string session_id;
  std::string relay_id;  // may be empty
};

// Sends the session deletion once and writes "session closed" or "could not close session: ..."
// to standard error; never fails.
boost::asio::awaitable<void> close_session(const HttpClient& client, SessionKey session);

}  // namespace velmor_tunnel::app
