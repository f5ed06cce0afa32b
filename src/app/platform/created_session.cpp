/*
 * Reads a session-creation answer into SessionIds or CreatedSession through lookups that treat a
 * non-object answer, a missing member and a member of the wrong type alike as absent. member finds
 * the member, text and unsigned_number narrow it to a string or a non-negative integer, and the
 * two public readers build their records from those, so no step throws on an unexpected shape.
 */
#include "app/platform/created_session.hpp"

#include <nlohmann/json.hpp>

#include "app/platform/protocol_json.hpp"

namespace velmor_tunnel::app {
namespace {

const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  const auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text(const nlohmann::json& v, const char* key) {
  const auto* m = member(v, key);
  if (!m || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// A non-negative integer; negative and fractional numbers count as absent.
std::optional<std::uint64_t> unsigned_number(const nlohmann::json& v, const char* key) {
  const auto* m = member(v, key);
  if (!m || !m->is_number_integer()) return std::nullopt;
  // A signed integer's sign is checked first, because get<std::uint64_t> of -1 would wrap to the
  // largest value.
  if (!m->is_number_unsigned() && m->get<std::int64_t>() < 0) return std::nullopt;
  return m->get<std::uint64_t>();
}

}  // namespace

std::optional<SessionIds> session_ids_from_value(const nlohmann::json& answer) {
  auto sid = text(answer, "session_id");
  if (!sid) return std::nullopt;
  // A missing relay_id becomes an empty string instead of making the ids absent.
  return SessionIds{std::move(*sid), text(answer, "relay_id").value_or("")};
}

CommandResult<CreatedSession> created_session_from_value(const nlohmann::json& answer) {
  CreatedSession s;
  auto url = text(answer, "client_ws_url");
  if (!url) return fail("response has no client_ws_url");
  auto sid = text(answer, "session_id");
  if (!sid) return fail("response has no session_id");
  s.client_ws_url = std::move(*url);
  s.session_id = std::move(*sid);
  s.relay_id = text(answer, "relay_id").value_or("");
  s.target_host = text(answer, "target_host").value_or("");
  // The port is taken modulo 65536, so 70000 becomes 4464, while an absent or negative port gives
  // 0.
  s.target_port = static_cast<std::uint16_t>(unsigned_number(answer, "target_port").value_or(0) % 65536);
  if (const auto* p = member(answer, "protocol")) {
    // An unreadable protocol keeps the default tcp and does not fail the answer.
    if (auto protocol = protocol_from_value(*p)) s.protocol = *protocol;
  }
  s.expires_at = unsigned_number(answer, "expires_at");
  return s;
}

}  // namespace velmor_tunnel::app
