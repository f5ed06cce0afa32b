// Arbitrary bytes as an API answer: the first byte picks the status (and whether the body was
// cut off), the rest is the body. Reading it as JSON either succeeds or fails with the
// program's error; an accepted value nests at most JSON_MAX_DEPTH levels, prints as JSON that
// reads back as the same value, and goes through every record reader without a crash or an
// escaping exception.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/open/tunnel_selection.hpp"
#include "app/platform/created_session.hpp"
#include "app/platform/device_records.hpp"
#include "app/platform/read_json.hpp"
#include "app/platform/status_text.hpp"
#include "app/platform/tunnel_def.hpp"
#include "app/text/print_json.hpp"
#include "app/text/utf8_text.hpp"

using namespace velmor_tunnel::app;
using json = nlohmann::json;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

constexpr int statuses[] = {200, 201, 204, 299, 300, 404, 500, 199};

// Levels of arrays and objects, walked without recursion.
int depth_of(const json& root) {
  int deepest = 0;
  std::vector<std::pair<const json*, int>> todo{{&root, 0}};
  while (!todo.empty()) {
    const auto [v, d] = todo.back();
    todo.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, d + 1);
    for (const auto& child : *v) todo.emplace_back(&child, d + 1);
  }
  return deepest;
}

// Infinity (a float too large for a double) is printed as null.
bool all_finite(const json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (!v.is_structured()) return true;
  for (const auto& child : v) {
    if (!all_finite(child)) return false;
  }
  return true;
}

const json* member(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

void check_printing(const json& v) {
  check(depth_of(v) <= JSON_MAX_DEPTH);
  const std::string text = pretty_json(v);
  check(is_valid_utf8(text));
  const auto back = parse_json_text(text);
  check(back.has_value());
  check(pretty_json(*back) == text);
  if (all_finite(v)) check(*back == v);
}

void check_tunnel(const json& v) {
  const auto def = tunnel_def_from_value(v);
  if (!def) {
    check(!def.error().display().empty());
    return;
  }
  const json* name = member(v, "name");
  const json* port = member(v, "port");
  check(name && name->is_string() && name->get<std::string>() == def->name);
  check(port && port->is_number_integer() && port->get<std::int64_t>() == def->port);
  (void)def->is_ssh();
}

void check_tunnel_list(const json& tunnels) {
  std::vector<TunnelDef> defs = tunnel_defs(tunnels);
  for (const auto& d : defs) {
    const json* record = member(tunnels, d.id.c_str());
    check(record && tunnel_def_from_value(*record).has_value());
  }
  sort_tunnels_by_name(defs);
  (void)format_tunnel_list(defs);
  const std::optional<std::string> names[] = {std::nullopt, defs.empty() ? "ssh" : defs[0].name};
  for (const auto& name : names) {
    for (const bool ssh : {false, true}) {
      const auto chosen = select_tunnel(defs, name, TunnelMode::cli, ssh, "7");
      if (!chosen) check(!chosen.error().display().empty());
    }
  }
}

void check_session(const json& v) {
  const auto s = created_session_from_value(v);
  if (!s) {
    const std::string e = s.error().display();
    check(e == "response has no client_ws_url" || e == "response has no session_id");
    return;
  }
  check(member(v, "client_ws_url")->get<std::string>() == s->client_ws_url);
  check(member(v, "session_id")->get<std::string>() == s->session_id);
}

void check_devices(const json& v) {
  const json* results = member(v, "results");
  if (!results || !results->is_array()) return;
  const std::vector<json> records(results->begin(), results->end());
  (void)format_device_list(records);
  std::string name = "dev";
  if (!records.empty()) {
    if (const json* n = member(records[0], "name"); n && n->is_string()) name = n->get<std::string>();
  }
  const auto chosen = choose_device(name, records);
  if (chosen) {
    bool found = false;
    for (const auto& r : records) found = found || (find_device_by_name(r, name) && device_id_text(r) == *chosen);
    check(found);
  } else {
    check(!chosen.error().display().empty());
  }
}

void check_records(const json& v) {
  check_tunnel(v);
  check_tunnel_list(v);
  if (const json* data = member(v, "data")) {
    if (const json* tunnels = member(*data, "tunnels")) check_tunnel_list(*tunnels);
  }
  check_session(v);
  check_devices(v);
  (void)device_id_text(v);
  // The texts that name a found value in the readers' errors.
  check(!describe_json_value(v).empty());
  if (v.is_structured()) {
    for (const auto& child : v) check(!describe_json_value(child).empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  HttpResponse resp;
  resp.status = statuses[bytes[0] & 7];
  if (bytes[0] & 8) resp.body_error = HttpError("error decoding response body: cut off");
  resp.body.assign(reinterpret_cast<const char*>(bytes) + 1, size - 1);

  const auto answer = read_json(resp);
  if (resp.body_error) {
    check(!answer && answer.error().kind() == CommandError::Kind::http &&
          answer.error().display() == resp.body_error->display());
  } else if (resp.status < 200 || resp.status > 299) {
    check(!answer && answer.error().display() == status_text(resp.status) + ": " + utf8_lossy(resp.body));
  } else if (resp.body.empty()) {
    check(answer && *answer == json::object());
  } else if (!answer) {
    check(answer.error().kind() == CommandError::Kind::json && !answer.error().display().empty());
  }
  if (answer) {
    check_printing(*answer);
    check_records(*answer);
  }

  // The reader itself takes the bytes as they came; it refuses text that is not UTF-8.
  const auto raw = parse_json_text(resp.body);
  if (raw) {
    check(is_valid_utf8(resp.body));
    check_printing(*raw);
  } else {
    check(!raw.error().display().empty());
  }
  return 0;
}
