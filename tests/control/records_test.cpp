/*
 * Tests the readers and formatters for the control API records: tunnel definitions, device lists
 * and a created session. Strict readers (tunnel_def_from_value, created_session_from_value) return
 * a value or an error whose display text is compared exactly. Lenient helpers (tunnel_defs,
 * find_device_by_name, format_device_list) skip or default whatever they cannot read. Most tests
 * are tables that feed json::parse output into the function and compare one result per case.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/created_session.hpp"
#include "app/platform/device_records.hpp"
#include "app/platform/tunnel_def.hpp"

namespace velmor_tunnel::app {
namespace {

using nlohmann::json;
using proto::msg::Protocol;

// Flattens a parsed TunnelDef into "id|name|port|protocol|service|username", with "-" for an
// absent optional, or returns "error: " plus the display text. One string compare then covers both
// outcomes. For example, the first case has no id and a null service, which gives
// "|web|8443|https|-|u".
std::string read_tunnel(const char* text) {
  auto t = tunnel_def_from_value(json::parse(text));
  if (!t) return "error: " + t.error().display();
  return t->id + "|" + t->name + "|" + std::to_string(t->port) + "|" + std::string(to_string(t->protocol)) + "|" +
         t->service.value_or("-") + "|" + t->username.value_or("-");
}

// From these cases: name, port and protocol are required, while id defaults to empty and unknown
// fields such as "x" are ignored. The port must be an integer from 0 to 65535, so 70000 and -1 are
// invalid values, but "22" and 22.0 are invalid types. A non-object fails as a whole struct.
TEST(TunnelDefFromValue, Cases) {
  struct Case {
    const char* json;
    const char* result;
  } cases[] = {
      {R"({"name":"web","port":8443,"protocol":"https","service":null,"username":"u","x":1})", "|web|8443|https|-|u"},
      {R"({"id":"t1","name":"SSH","port":22,"protocol":"tcp","service":"ssh"})", "t1|SSH|22|tcp|ssh|-"},
      {R"({"port":22,"protocol":"tcp"})", "error: missing field `name`"},
      {R"({"name":"a","protocol":"tcp"})", "error: missing field `port`"},
      {R"({"name":"a","port":1})", "error: missing field `protocol`"},
      {R"({"name":5,"port":1,"protocol":"tcp"})", "error: invalid type: integer `5`, expected a string"},
      {R"({"name":"a","port":"22","protocol":"tcp"})", "error: invalid type: string \"22\", expected u16"},
      {R"({"name":"a","port":70000,"protocol":"tcp"})", "error: invalid value: integer `70000`, expected u16"},
      {R"({"name":"a","port":-1,"protocol":"tcp"})", "error: invalid value: integer `-1`, expected u16"},
      {R"({"name":"a","port":22.0,"protocol":"tcp"})", "error: invalid type: floating point `22.0`, expected u16"},
      {R"({"name":"a","port":22,"protocol":"TCP"})",
       "error: unknown variant `TCP`, expected one of `tcp`, `http`, `https`"},
      {R"([1])", "error: invalid type: sequence, expected struct TunnelDef"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_tunnel(c.json), c.result) << c.json;
}

// tunnel_defs takes an object keyed by tunnel id. The results come out in key order ("a" before
// "b", although "b" is written first). Each key becomes the id, replacing the entry's own "other".
// Entry "c" has no port, so it is dropped without an error, and a non-object input gives an empty
// list.
TEST(TunnelDefs, KeyOrderKeyAsIdUnreadableDropped) {
  const auto defs = tunnel_defs(json::parse(R"({
    "b": {"name":"second","port":2,"protocol":"tcp"},
    "a": {"id":"other","name":"first","port":1,"protocol":"http"},
    "c": {"name":"no port","protocol":"tcp"}
  })"));
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].id, "a");
  EXPECT_EQ(defs[0].name, "first");
  EXPECT_EQ(defs[1].id, "b");
  EXPECT_TRUE(tunnel_defs(json::array()).empty());
}

// Per these cases, a service of exactly "ssh" makes any protocol and port count as SSH. Any other
// service, even "SSH" on tcp port 22, does not. With no service, only tcp on port 22 counts, and
// http on 22 does not.
TEST(TunnelDef, IsSsh) {
  auto def = [](std::optional<std::string> service, Protocol p, std::uint16_t port) {
    TunnelDef t;
    t.service = std::move(service);
    t.protocol = p;
    t.port = port;
    return t;
  };
  EXPECT_FALSE(def("SSH", Protocol::tcp, 22).is_ssh());
  EXPECT_TRUE(def(std::nullopt, Protocol::tcp, 22).is_ssh());
  EXPECT_FALSE(def(std::nullopt, Protocol::http, 22).is_ssh());
  EXPECT_TRUE(def("ssh", Protocol::http, 80).is_ssh());
}

TEST(FormatTunnelList, SchemeAndPort) {
  TunnelDef a{"t1", "web", 8443, Protocol::https, std::nullopt, std::nullopt};
  TunnelDef b{"t2", "db", 5432, Protocol::tcp, std::nullopt, std::nullopt};
  // Each line is two spaces, then "name (id, scheme port N)", with https shown as "http". Lines
  // are joined by '\n' with no trailing newline, and an empty list gives "".
  EXPECT_EQ(format_tunnel_list({a, b}), "  web (t1, http port 8443)\n  db (t2, tcp port 5432)");
  EXPECT_EQ(format_tunnel_list({}), "");
}

// Case folding covers ASCII only: "Pump" matches "PUMP", and "Pümp" matches "pümp", but not
// "PÜMP". display_name is also tried when name is empty or differs. A missing or non-string name
// acts as an empty string. A non-object never matches, and a prefix ("Pum") is not a match.
TEST(FindDeviceByName, Matching) {
  struct Case {
    const char* device;
    const char* text;
    bool match;
  } cases[] = {
      {R"({"name":"Pump"})", "PUMP", true},
      {R"({"name":"Pümp"})", "PÜMP", false},
      {R"({"name":"Pümp"})", "pümp", true},
      {R"({"name":"","display_name":"Pump"})", "pump", true},
      {R"({"name":"x","display_name":"Pump"})", "pump", true},
      {R"({"name":5})", "", true},
      {R"({})", "", true},
      {R"({})", "a", false},
      {R"("Pump")", "pump", false},
      {R"({"name":"Pump"})", "Pum", false},
  };
  for (const auto& c : cases) EXPECT_EQ(find_device_by_name(json::parse(c.device), c.text), c.match) << c.device;
}

TEST(FormatDeviceList, LinesAndLimit) {
  std::vector<json> devices{json::parse(R"({"display_name":"Pump A","name":"pump-a","id":"d1"})"),
                            json::parse(R"({"name":"n","id":42})"), json::parse(R"({"name":"n"})"),
                            json::parse(R"("not an object")")};
  // Each line is "  display_name (name, id)". A missing string prints as empty, a missing id
  // prints as null, and a numeric id prints as a number. A non-object prints as "   (, null)".
  EXPECT_EQ(format_device_list(devices), "  Pump A (pump-a, d1)\n   (n, 42)\n   (n, null)\n   (, null)");
  std::vector<json> twelve(12, json::parse(R"({"name":"n","id":1})"));
  const std::string list = format_device_list(twelve);
  // Twelve devices give nine newlines, which is ten lines, so the list is capped.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 9);
  EXPECT_EQ(device_id_text(json::parse(R"({"id":1.5})")), "1.5");
}

// Only client_ws_url and session_id are required strings, and client_ws_url is checked first,
// which is why an array reports it. target_port 70000 becomes 4464 (70000 - 65536), while -1 and
// 22.5 become 0. An unknown protocol ("HTTP") falls back to tcp. A non-integer expires_at (1.5)
// becomes nullopt, and missing relay_id and target_host become "".
TEST(CreatedSession, Reading) {
  auto read = [](const char* text) { return created_session_from_value(json::parse(text)); };
  auto s = read(R"({"client_ws_url":"ws://r","session_id":"s","relay_id":"r1","target_host":"h",
                    "target_port":70000,"protocol":"https","expires_at":1700000000000})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->client_ws_url, "ws://r");
  EXPECT_EQ(s->relay_id, "r1");
  EXPECT_EQ(s->target_host, "h");
  EXPECT_EQ(s->target_port, 4464);
  EXPECT_EQ(s->protocol, Protocol::https);
  EXPECT_EQ(s->expires_at, 1700000000000u);

  s = read(R"({"client_ws_url":"ws://r","session_id":"s","target_port":-1,"protocol":"HTTP","expires_at":1.5})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->relay_id, "");
  EXPECT_EQ(s->target_host, "");
  EXPECT_EQ(s->target_port, 0);
  EXPECT_EQ(s->protocol, Protocol::tcp);
  EXPECT_EQ(s->expires_at, std::nullopt);
  EXPECT_EQ(read(R"({"client_ws_url":"ws://r","session_id":"s","target_port":22.5})")->target_port, 0);

  EXPECT_EQ(read(R"({"session_id":5})").error().display(), "response has no client_ws_url");
  EXPECT_EQ(read(R"({"client_ws_url":"ws://r","session_id":5})").error().display(), "response has no session_id");
  EXPECT_EQ(read("[]").error().display(), "response has no client_ws_url");
}

}  // namespace
}  // namespace velmor_tunnel::app
