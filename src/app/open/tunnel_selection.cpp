/*
 * Resolves the DEVICE text to one device id from search records and picks the tunnel of an open
 * from the device's tunnel list. Each ambiguity or absence fails with a text that lists the
 * candidates to choose from. choose_device works on the records of a device search; select_tunnel
 * works on a list already sorted with sort_tunnels_by_name.
 */
#include "app/open/tunnel_selection.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/platform/device_records.hpp"

namespace velmor_tunnel::app {

bool is_device_id(std::string_view device_text) noexcept {
  return !device_text.empty() &&
         std::all_of(device_text.begin(), device_text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether a record matches is decided by find_device_by_name, and exactly one match gives its id.
// When nothing matches but the search returned records, all of them are offered as suggestions;
// only an empty search gives the plain refusal.
CommandResult<std::string> choose_device(std::string_view device_text,
                                         const std::vector<nlohmann::json>& records) {
  std::vector<nlohmann::json> matches;
  for (const auto& r : records) {
    if (find_device_by_name(r, device_text)) matches.push_back(r);
  }
  const std::string quoted = "\"" + std::string(device_text) + "\"";
  if (matches.size() == 1) return device_id_text(matches.front());
  if (matches.size() > 1) {
    return fail_with_lines("several devices are named " + quoted + "; use an id:", device_list_lines(matches));
  }
  if (!records.empty()) {
    return fail_with_lines("no device named " + quoted + "; did you mean:", device_list_lines(records));
  }
  return fail("no device named " + quoted);
}

void sort_tunnels_by_name(std::vector<TunnelDef>& tunnels) {
  std::stable_sort(tunnels.begin(), tunnels.end(),
                   [](const TunnelDef& a, const TunnelDef& b) { return a.name < b.name; });
}

// The rules run in order. An explicit tunnel text first matches an id exactly, then a name
// ignoring ASCII case. Without one, ssh takes the single SSH tunnel. Otherwise the single tunnel
// whose kind, http or not, fits the mode is taken. Every refusal lists all tunnels, not only the
// candidates.
CommandResult<std::optional<TunnelDef>> select_tunnel(const std::vector<TunnelDef>& tunnels,
                                                      const std::optional<std::string>& tunnel_text,
                                                      TunnelMode mode, bool ssh,
                                                      std::string_view device_id) {
  const std::vector<std::string> list = tunnel_list_lines(tunnels);
  const std::string device(device_id);
  auto pick = [&](auto keep) {
    std::vector<TunnelDef> out;
    std::copy_if(tunnels.begin(), tunnels.end(), std::back_inserter(out), keep);
    return out;
  };

  if (tunnel_text) {
    // An exact id match wins even when another tunnel's name equals the same text.
    for (const auto& t : tunnels) {
      if (t.id == *tunnel_text) return std::optional<TunnelDef>(t);
    }
    const auto named = pick([&](const TunnelDef& t) { return equals_ignoring_ascii_case(t.name, *tunnel_text); });
    if (named.size() == 1) return std::optional<TunnelDef>(named.front());
    const std::string quoted = "\"" + *tunnel_text + "\"";
    if (named.size() > 1) return fail_with_lines("several tunnels are named " + quoted + "; use an id:", list);
    return fail_with_lines("no tunnel " + quoted + " on " + device + "; it has:", list);
  }

  if (ssh) {
    const auto ssh_tunnels = pick([](const TunnelDef& t) { return t.is_ssh(); });
    if (ssh_tunnels.size() == 1) return std::optional<TunnelDef>(ssh_tunnels.front());
    if (ssh_tunnels.size() > 1) return fail_with_lines(device + " has several SSH tunnels; name one:", list);
    // Having no SSH tunnel is not a failure: the empty optional tells the caller to create one.
    return std::optional<TunnelDef>();
  }

  if (tunnels.empty()) return fail("device " + device + " has no tunnels");
  // Any mode other than http looks for non-http tunnels, and https tunnels count together with
  // http ones.
  const bool want_http = mode == TunnelMode::http;
  const auto of_kind = pick([&](const TunnelDef& t) {
    const bool http = t.protocol == proto::msg::Protocol::http || t.protocol == proto::msg::Protocol::https;
    return http == want_http;
  });
  if (of_kind.size() == 1) return std::optional<TunnelDef>(of_kind.front());
  if (of_kind.size() > 1) return fail_with_lines(device + " has several tunnels; name one:", list);
  return fail_with_lines(device + " has no " + (want_http ? "http" : "tcp") + " tunnel; it has:", list);
}

}  // namespace velmor_tunnel::app
