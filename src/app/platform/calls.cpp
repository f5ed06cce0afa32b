/*
 * Builds the URLs and JSON bodies of the control and data API calls and runs them as coroutines
 * over HttpClient. The calls search devices, list tunnels, read a device's SSH username, create
 * the SSH tunnel, and create and delete a session. Most calls go through send_json, and then a
 * small extractor reads only the JSON path it needs, treating a missing or mistyped path as empty.
 * close_session reports its outcome on stderr instead of returning it, so a failed deletion never
 * fails its caller.
 */
#include "app/platform/calls.hpp"

#include <nlohmann/json.hpp>

#include "app/log/stderr.hpp"
#include "app/platform/read_json.hpp"
#include "app/platform/status_text.hpp"
#include "app/platform/url_text.hpp"

namespace velmor_tunnel::app {
namespace asio = boost::asio;
namespace {

// This is plain concatenation, so the pieces must already be encoded, which is why ids pass
// through path_segment and queries through form_encode.
std::string join(std::string_view base, std::initializer_list<std::string_view> pieces) {
  std::string url(base);
  for (auto p : pieces) url += p;
  return url;
}

HttpRequest get(std::string url) { return HttpRequest{"GET", std::move(url), {}, std::nullopt}; }

// With error_handler_t::replace, invalid UTF-8 in a string value is replaced instead of making
// dump() throw, so a malformed username cannot abort the request.
HttpRequest post_json(std::string url, const nlohmann::json& body) {
  // std::map keeps the members in key order, so dump() writes them that way.
  return HttpRequest{"POST", std::move(url), {{"content-type", "application/json"}},
                     body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

// Archived devices are excluded, and only the first page of DEVICE_SEARCH_PAGE_SIZE results is
// asked for.
std::string device_search_url(std::string_view control_url, std::string_view device_text) {
  return join(control_url, {"/devices/?", form_encode(QueryPairs{{"search", std::string(device_text)},
                                                                  {"archived", "false"},
                                                                  {"per_page", std::string(DEVICE_SEARCH_PAGE_SIZE)}})});
}

std::string tunnel_list_url(std::string_view data_url, std::string_view device_id) {
  return join(data_url, {"/agents/", path_segment(device_id), "/channels/tunnels/aggregate"});
}

std::string device_record_url(std::string_view control_url, std::string_view device_id) {
  return join(control_url, {"/devices/", path_segment(device_id), "/"});
}

std::string tunnel_creation_url(std::string_view data_url, std::string_view device_id) {
  return join(data_url, {"/agents/", path_segment(device_id), "/tunnels"});
}

std::string session_creation_url(std::string_view data_url, std::string_view device_id,
                                 std::string_view tunnel_id) {
  return join(data_url, {"/agents/", path_segment(device_id), "/tunnels/", path_segment(tunnel_id), "/sessions"});
}

// The session id travels as a path segment and the relay id as a form-encoded query parameter.
std::string session_deletion_url(std::string_view data_url, std::string_view device_id,
                                 std::string_view tunnel_id, std::string_view session_id,
                                 std::string_view relay_id) {
  return join(data_url, {"/agents/", path_segment(device_id), "/tunnels/", path_segment(tunnel_id),
                         "/sessions/", path_segment(session_id), "?",
                         form_encode(QueryPairs{{"relay_id", std::string(relay_id)}})});
}

const nlohmann::json* path_of(const nlohmann::json& v, std::initializer_list<const char*> keys);

// Sends the request and reads the answer as JSON.
asio::awaitable<CommandResult<nlohmann::json>> send_json(const HttpClient& client, HttpRequest req) {
  auto resp = co_await client.send(std::move(req));
  // A transport failure becomes a command error before any JSON is read.
  if (!resp) co_return unexpected(CommandError(std::move(resp).error()));
  co_return read_json(*resp);
}

// Walks the keys from the root and gives null as soon as a level is not an object or lacks the
// key, so {"data": []} with keys data, tunnels gives null instead of throwing. The pointer points
// into v and is valid only while v lives.
const nlohmann::json* path_of(const nlohmann::json& v, std::initializer_list<const char*> keys) {
  const nlohmann::json* at = &v;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    const auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

HttpRequest delete_request(std::string url) { return HttpRequest{"DELETE", std::move(url), {}, std::nullopt}; }

std::vector<nlohmann::json> device_results(const nlohmann::json& answer) {
  const auto* results = path_of(answer, {"results"});
  // A missing or non-array "results" yields no records, which choose_device reports as no device
  // of that name.
  if (!results || !results->is_array()) return {};
  return std::vector<nlohmann::json>(results->begin(), results->end());
}

std::vector<TunnelDef> listed_tunnels(const nlohmann::json& answer) {
  const auto* tunnels = path_of(answer, {"data", "tunnels"});
  return tunnels ? tunnel_defs(*tunnels) : std::vector<TunnelDef>{};
}

std::optional<std::string> ssh_username_of(const nlohmann::json& device) {
  const auto* user = path_of(device, {"type", "config", "ssh_username"});
  // An empty string counts as no username, as does a value that is not a string.
  if (!user || !user->is_string() || user->get_ref<const std::string&>().empty()) return std::nullopt;
  return user->get<std::string>();
}

}  // namespace

// The body of the SSH tunnel created when none exists: TCP to localhost port 22. Without a
// username the key is sent as null, not left out.
nlohmann::json create_tunnel_body(const std::optional<std::string>& ssh_username) {
  nlohmann::json body = nlohmann::json::object();
  body["hostname"] = "localhost";
  body["name"] = "SSH";
  body["port"] = 22;
  body["protocol"] = "tcp";
  body["service"] = "ssh";
  body["timeout_ms"] = SSH_TUNNEL_TIMEOUT_MS;
  body["username"] = ssh_username ? nlohmann::json(*ssh_username) : nlohmann::json(nullptr);
  return body;
}

nlohmann::json create_session_body(const OpenArgs& args) {
  nlohmann::json body = nlohmann::json::object();
  body["allow_ips"] = args.allow_ips;
  body["auto_knock"] = args.auto_knock;
  body["mode"] = std::string(to_string(args.mode));
  // Minutes that overflow 64 bits of milliseconds saturate rather than wrap to a short life.
  if (args.ttl) {
    // limit is the largest minute count whose milliseconds still fit: UINT64_MAX / 60000 =
    // 307445734561825, so a ttl of 307445734561826 minutes sends UINT64_MAX instead of a wrapped
    // small value.
    const std::uint64_t limit = UINT64_MAX / 60000;
    body["ttl_ms"] = *args.ttl > limit ? UINT64_MAX : *args.ttl * 60000;
  } else if (args.ttl_ms) {
    body["ttl_ms"] = *args.ttl_ms;
  } else {
    body["ttl_ms"] = nullptr;
  }
  return body;
}

asio::awaitable<CommandResult<std::vector<nlohmann::json>>> search_devices(
    const HttpClient& client, std::string control_url, std::string device_text) {
  auto answer = co_await send_json(client, get(device_search_url(control_url, device_text)));
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return device_results(*answer);
}

asio::awaitable<CommandResult<std::vector<TunnelDef>>> list_tunnels(
    const HttpClient& client, std::string data_url, std::string device_id) {
  auto answer = co_await send_json(client, get(tunnel_list_url(data_url, device_id)));
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return listed_tunnels(*answer);
}

asio::awaitable<CommandResult<std::optional<std::string>>> fetch_ssh_username(
    const HttpClient& client, std::string control_url, std::string device_id) {
  auto answer = co_await send_json(client, get(device_record_url(control_url, device_id)));
  if (!answer) co_return unexpected(std::move(answer).error());
  co_return ssh_username_of(*answer);
}

asio::awaitable<CommandResult<TunnelDef>> create_tunnel(const HttpClient& client,
                                                        std::string data_url,
                                                        std::string device_id,
                                                        std::optional<std::string> ssh_username) {
  auto answer = co_await send_json(
      client, post_json(tunnel_creation_url(data_url, device_id), create_tunnel_body(ssh_username)));
  if (!answer) co_return unexpected(std::move(answer).error());
  auto tunnel = tunnel_def_from_value(*answer);
  // An answer that does not read as a tunnel definition becomes a failure that names the reason.
  if (!tunnel) co_return fail("unexpected tunnel in create response: " + tunnel.error().display());
  co_return std::move(tunnel).value();
}

asio::awaitable<CommandResult<nlohmann::json>> request_session(const HttpClient& client,
                                                               std::string data_url,
                                                               std::string device_id,
                                                               std::string tunnel_id,
                                                               nlohmann::json body) {
  // The answer is returned whole, and reading the session and relay ids from it is left to the
  // caller.
  co_return co_await send_json(client, post_json(session_creation_url(data_url, device_id, tunnel_id), body));
}

asio::awaitable<Result<HttpResponse, HttpError>> delete_session(
    const HttpClient& client, std::string data_url, std::string device_id,
    std::string tunnel_id, std::string session_id, std::string relay_id) {
  // Unlike the other calls, this skips send_json and returns the raw response, so the caller
  // judges the status itself.
  co_return co_await client.send(
      delete_request(session_deletion_url(data_url, device_id, tunnel_id, session_id, relay_id)));
}

// The session is taken by value, so the coroutine frame owns its strings across the suspension;
// the client is held by reference and must outlive the request.
asio::awaitable<void> close_session(const HttpClient& client, SessionKey session) {
  auto resp = co_await delete_session(client, session.data_url, session.device_id, session.tunnel_id,
                                      session.session_id, session.relay_id);
  if (!resp) {
    write_stderr("could not close session: " + resp.error().display() + "\n");
  } else if (resp->status < 200 || resp->status > 299) {
    write_stderr("could not close session: " + status_text(resp->status) + "\n");
  } else {
    write_stderr("session closed\n");
  }
}

}  // namespace velmor_tunnel::app
