#include "fake_api.hpp"

#include <chrono>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

namespace devplatform {
namespace {

using nlohmann::json;

// Value of one hexadecimal digit in either case, or -1 for any other character, which
// percent_decode then keeps as a literal.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and a '%' not followed by two hex digits is kept as is, so "100%" and "%zz"
// pass through unchanged. With plus_is_space, as for query strings, '+' becomes a space; paths
// keep it. Decoded bytes are not checked, so "%00" yields a NUL character.
std::string percent_decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (plus_is_space && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> path_segments(std::string_view path) {
  std::vector<std::string> segs;
  // Skips one leading slash. An empty path or a lone "/" still gives one segment, {""}.
  std::size_t pos = path.empty() || path[0] != '/' ? 0 : 1;
  // pos may equal the size after a trailing slash, so the loop runs once more and yields the final
  // empty segment.
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const auto seg = path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
    // A doubled "/" (a base URL given with a trailing one) routes like a single one.
    if (!seg.empty() || slash == std::string_view::npos) segs.push_back(percent_decode(seg, false));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return segs;  // "/devices/" gives {"devices", ""}
}

// Splits on '&' and then on the first '='. A pair without '=' maps to "", a later duplicate key
// overwrites an earlier one, and an empty pair between two '&' is stored under the empty key, e.g.
// "search=a+b&x&search=c" gives {search: "c", x: ""}.
std::map<std::string, std::string> query_params(std::string_view query) {
  std::map<std::string, std::string> params;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const auto pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    params[percent_decode(pair.substr(0, eq), true)] =
        eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1), true);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
  }
  return params;
}

// ASCII only: other bytes, UTF-8 sequences included, are left as they are, so the device search
// ignores case only for ASCII letters.
std::string lower(std::string s) {
  for (char& c : s) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return s;
}

HttpResponse json_answer(int status, const json& body) {
  // Compact output with non-ASCII kept as UTF-8; invalid UTF-8 in a body is replaced with U+FFFD
  // instead of making dump throw.
  return HttpResponse{status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

HttpResponse not_found() { return json_answer(404, {{"error", "not found"}}); }

// Wall-clock milliseconds since the Unix epoch, the unit of a session's expires_at.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A fixed reply stored by PUT /_api/answer and returned verbatim, content type included.
struct Scripted {
  int status;
  std::string content_type;
  std::string body;
};

}  // namespace

// Everything handle works on; handle holds mu for the whole of each request, so the route methods
// and reset take no lock of their own.
struct FakeApi::State {
  std::string relay_ws_url;
  std::mutex mu;
  // Device records as last put by the tests, served in order; entries need not be objects.
  json devices = json::array();
  std::map<std::string, json> tunnels;       // device id -> {tunnel id: record}
  std::map<std::string, Scripted> scripted;  // "METHOD path" -> answer
  json sessions = json::array();
  json session_template = json::object();  // members that override the next session answers
  json requests = json::array();
  // One counter numbers tokens, tunnels and sessions alike, so after a reset the first token is
  // fake-access-1 and a tunnel created next is tun-2.
  int next_id = 1;

  // Returns every field to its start value, except relay_ws_url, which the constructor sets once.
  void reset() {
    devices = json::array();
    tunnels.clear();
    scripted.clear();
    sessions = json::array();
    session_template = json::object();
    requests = json::array();
    next_id = 1;
  }

  HttpResponse scripting(const std::string& method, const std::vector<std::string>& segs,
                         const std::string& body);
  HttpResponse platform(const std::string& method, const std::vector<std::string>& segs,
                        const std::map<std::string, std::string>& query, const std::string& body);
};

FakeApi::FakeApi(std::string relay_ws_url) : state_(std::make_unique<State>()) {
  state_->relay_ws_url = std::move(relay_ws_url);
}
FakeApi::~FakeApi() = default;

// /_api/...: the tests' own controls.
HttpResponse FakeApi::State::scripting(const std::string& method, const std::vector<std::string>& segs,
                                       const std::string& body) {
  // segs[0] is "_api". A bare "/_api" leaves what empty and gets a 400, either for a non-JSON body
  // or as an unknown control.
  const std::string what = segs.size() > 1 ? segs[1] : "";
  if (method == "POST" && what == "reset") {
    reset();
    return json_answer(200, json::object());
  }
  if (method == "GET" && what == "requests") return json_answer(200, requests);
  if (method == "GET" && what == "sessions") return json_answer(200, sessions);
  // Only the PUT controls need a body, so parsing comes after the GET and reset cases; with
  // exceptions off, a parse failure yields a discarded value instead of throwing.
  const json in = json::parse(body, nullptr, false);
  if (in.is_discarded()) return json_answer(400, {{"error", "body is not JSON"}});
  if (method == "PUT" && what == "devices" && in.is_array()) {
    devices = in;
    return json_answer(200, json::object());
  }
  if (method == "PUT" && what == "tunnels" && segs.size() == 3 && in.is_object()) {
    // Replaces that device's whole tunnel map, so tunnels created for it earlier by POST are gone.
    tunnels[segs[2]] = in;
    return json_answer(200, json::object());
  }
  // {"session_id": "s1", "target_port": 7000, ...}: members of every later session answer.
  if (method == "PUT" && what == "session-template" && in.is_object()) {
    session_template = in;
    return json_answer(200, json::object());
  }
  // {"method": "GET", "path": "/devices/", "status": 500, "body": "..."}: the answer to every
  // later request with that method and path (query aside), until reset.
  if (method == "PUT" && what == "answer" && in.is_object()) {
    // The key joins the method and the raw path, so "/devices/" and "/devices" are separate
    // entries, and a later PUT for the same pair replaces the answer. Omitted members default to
    // GET, "/", 200, JSON and an empty body.
    scripted[in.value("method", "GET") + " " + in.value("path", "/")] =
        Scripted{in.value("status", 200), in.value("content_type", "application/json"), in.value("body", "")};
    return json_answer(200, json::object());
  }
  return json_answer(400, {{"error", "unknown control request"}});
}

HttpResponse FakeApi::State::platform(const std::string& method, const std::vector<std::string>& segs,
                                      const std::map<std::string, std::string>& query,
                                      const std::string& body) {
  const std::size_t n = segs.size();
  auto seg = [&](std::size_t i) -> const std::string& { return segs[i]; };

  // Control API: /devices/ and /devices/{id}/
  if (method == "GET" && n == 2 && seg(0) == "devices" && seg(1).empty()) {
    const auto it = query.find("search");
    // Without a search parameter the needle is empty, and finding an empty string matches at 0, so
    // every device is listed.
    const std::string needle = lower(it == query.end() ? "" : it->second);
    json results = json::array();
    for (const auto& d : devices) {
      // A missing or non-string name or display_name counts as empty, so such a device matches
      // only the empty search.
      const std::string name = lower(d.is_object() && d.value("name", json()).is_string() ? d["name"].get<std::string>() : "");
      const std::string shown = lower(d.is_object() && d.value("display_name", json()).is_string() ? d["display_name"].get<std::string>() : "");
      if (name.find(needle) != std::string::npos || shown.find(needle) != std::string::npos) results.push_back(d);
    }
    return json_answer(200, {{"results", results}});
  }
  if (method == "GET" && n == 3 && seg(0) == "devices" && seg(2).empty()) {
    for (const auto& d : devices) {
      // A non-string id is compared in its dumped form, so the number 42 matches /devices/42/.
      if (d.is_object() && d.contains("id") &&
          (d["id"].is_string() ? d["id"].get<std::string>() : d["id"].dump()) == seg(1)) {
        return json_answer(200, d);
      }
    }
    return not_found();
  }

  // OAuth2 token endpoint.
  if (method == "POST" && n == 2 && seg(0) == "oauth2" && seg(1) == "token") {
    // Any body is accepted, and each call takes a fresh id, so successive tokens differ.
    const int id = next_id++;
    return json_answer(200, {{"access_token", "fake-access-" + std::to_string(id)},
                             {"expires_in", 3600},
                             {"refresh_token", "fake-refresh-" + std::to_string(id)}});
  }

  // Data API under /api/agents/{device}/...
  if (n < 4 || seg(0) != "api" || seg(1) != "agents") return not_found();
  // The decoded segment as given; it is not checked against the device list.
  const std::string& device = seg(2);
  if (method == "GET" && n == 6 && seg(3) == "channels" && seg(4) == "tunnels" && seg(5) == "aggregate") {
    const auto it = tunnels.find(device);
    // A device with no tunnels gets an empty tunnels object, not 404.
    return json_answer(200, {{"data", {{"tunnels", it == tunnels.end() ? json::object() : it->second}}}});
  }
  if (method == "POST" && n == 4 && seg(3) == "tunnels") {
    json record = json::parse(body, nullptr, false);
    if (!record.is_object()) return json_answer(400, {{"error", "body is not a JSON object"}});
    // Any id in the body is overwritten by the generated one.
    const std::string id = "tun-" + std::to_string(next_id++);
    record["id"] = id;
    tunnels[device][id] = record;
    return json_answer(201, record);
  }
  if (method == "POST" && n == 6 && seg(3) == "tunnels" && seg(5) == "sessions") {
    const auto dev = tunnels.find(device);
    // seg(4) is the tunnel id; a device or tunnel never put or created gives 404.
    if (dev == tunnels.end() || !dev->second.contains(seg(4))) return not_found();
    const json& tunnel = dev->second[seg(4)];
    const json req = json::parse(body, nullptr, false);
    // ttl_ms counts only as an unsigned JSON number; a negative, fractional or missing value, or a
    // body that is not JSON, falls back to 3600000 ms.
    const std::uint64_t ttl_ms =
        req.is_object() && req.value("ttl_ms", json()).is_number_unsigned() ? req["ttl_ms"].get<std::uint64_t>() : 3600000;
    json session = {{"client_ws_url", relay_ws_url},
                    {"session_id", "sess-" + std::to_string(next_id++)},
                    {"relay_id", "relay-1"},
                    {"target_host", tunnel.value("hostname", "localhost")},
                    {"target_port", tunnel.value("port", 0)},
                    {"protocol", tunnel.value("protocol", "tcp")},
                    {"expires_at", now_ms() + ttl_ms}};
    // Template members replace same-named members at the top level only, so a template can fix
    // session_id or target_port for every later session.
    session.update(session_template);
    // The stored copy carries the bookkeeping that GET /_api/sessions shows and DELETE matches on;
    // the answer goes out without it.
    json stored = session;
    stored["agent_id"] = device;
    stored["tunnel_id"] = seg(4);
    stored["deleted"] = false;
    sessions.push_back(stored);
    return json_answer(201, session);
  }
  if (method == "DELETE" && n == 7 && seg(3) == "tunnels" && seg(5) == "sessions") {
    for (auto& s : sessions) {
      // The first matching record is marked, not removed, so a repeated DELETE finds it again and
      // also answers 204.
      if (s["session_id"] == seg(6) && s["agent_id"] == device && s["tunnel_id"] == seg(4)) {
        s["deleted"] = true;
        return HttpResponse{204, "application/json", ""};
      }
    }
    return not_found();
  }
  return not_found();
}

HttpResponse FakeApi::handle(const HttpRequest& req) {
  const std::size_t q = req.target.find('?');
  // Only the first '?' splits. The path keeps its percent escapes for the request log and the
  // scripted-answer key, while routing uses the decoded segments.
  const std::string path = req.target.substr(0, q);
  const std::string query = q == std::string::npos ? "" : req.target.substr(q + 1);
  const auto segs = path_segments(path);

  // Parsing runs before the lock; everything from here on touches State.
  std::lock_guard lock(state_->mu);
  // Control requests are neither recorded nor matched against scripted answers, so a scripted
  // answer cannot hide them.
  if (!segs.empty() && segs[0] == "_api") return state_->scripting(req.method, segs, req.body);

  json headers = json::array();
  // Headers are kept as [name, value] pairs in arrival order, duplicates included.
  for (const auto& [name, value] : req.headers) headers.push_back({name, value});
  state_->requests.push_back(
      {{"method", req.method}, {"path", path}, {"query", query}, {"headers", headers}, {"body", req.body}});

  // A scripted answer overrides any route, even one that would otherwise give 404; the request has
  // already been recorded.
  if (const auto it = state_->scripted.find(req.method + " " + path); it != state_->scripted.end()) {
    return HttpResponse{it->second.status, it->second.content_type, it->second.body};
  }
  return state_->platform(req.method, segs, query_params(query), req.body);
}

}  // namespace devplatform
