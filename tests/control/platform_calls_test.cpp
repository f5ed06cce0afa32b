/*
 * Drives the platform API calls against a FakePlatform and checks both what each call returns and
 * the exact request it sent. The fixture builds one HTTP client with the token "tok" and shares it
 * across calls. seed_devices and seed_tunnels fill the fake's data, and answer fixes the status
 * and body for a method and path. only_request turns the recorded request into one comparable line
 * and resets the fake, so each check sees only the calls made after the previous one.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/platform/api_client.hpp"
#include "app/platform/calls.hpp"
#include "fake_platform.hpp"
#include "support/run_async.hpp"

namespace velmor_tunnel::app {
namespace {

using nlohmann::json;
using testing::FakePlatform;
using testing::run_async;

class PlatformCalls : public ::testing::Test {
 protected:
  FakePlatform platform;
  HttpClient client = build_api_client("tok", std::nullopt).value();

  // method, path?query and body of the only recorded request; clears the record.
  std::string only_request() {
    const auto reqs = platform.requests();
    EXPECT_EQ(reqs.size(), 1u);
    // The reset comes before the early return, so a wrong request count still leaves a clean
    // record for the next check.
    platform.control("POST", "/_api/reset");
    if (reqs.empty()) return "";
    std::string line = reqs[0]["method"].get<std::string>() + " " + reqs[0]["path"].get<std::string>();
    // The query and body are appended only when present. Only the content-type header is kept, in
    // brackets.
    if (!reqs[0]["query"].get<std::string>().empty()) line += "?" + reqs[0]["query"].get<std::string>();
    if (!reqs[0]["body"].get<std::string>().empty()) line += " " + reqs[0]["body"].get<std::string>();
    for (const auto& h : reqs[0]["headers"]) {
      if (h[0] == "content-type") line += " [" + h[1].get<std::string>() + "]";
    }
    return line;
  }
};

TEST_F(PlatformCalls, DeviceSearch) {
  platform.seed_devices(json::parse(R"([{"id":"d1","name":"pump & co"},{"id":"d2","name":"other"}])"));
  auto devices = run_async([&] { return search_devices(client, platform.base_url(), "pump & co"); });
  ASSERT_TRUE(devices) << devices.error().display();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0]["id"], "d1");
  // The search text is form-encoded (space as "+", "&" as "%26"), and archived=false and
  // per_page=50 are always added.
  EXPECT_EQ(only_request(), "GET /devices/?search=pump+%26+co&archived=false&per_page=50");

  // A non-array "results", a missing one, and a top-level array all yield an empty list rather
  // than an error.
  for (const char* answer : {R"({"results":{"a":1}})", R"({})", R"([])"}) {
    platform.answer("GET", "/devices/", 200, answer);
    devices = run_async([&] { return search_devices(client, platform.base_url(), "x"); });
    ASSERT_TRUE(devices);
    EXPECT_TRUE(devices->empty()) << answer;
  }
  platform.answer("GET", "/devices/", 503, "down");
  devices = run_async([&] { return search_devices(client, platform.base_url(), "x"); });
  // A failing status becomes "code reason: body".
  EXPECT_EQ(devices.error().display(), "503 Service Unavailable: down");
}

TEST_F(PlatformCalls, TunnelListAndDeviceRecordUrls) {
  platform.seed_tunnels("d/1", json::parse(R"({"t2":{"name":"b","port":2,"protocol":"tcp"},"t1":{"name":"a","port":1,"protocol":"tcp"}})"));
  auto tunnels = run_async([&] { return list_tunnels(client, platform.data_url() + "/", "d/1"); });
  ASSERT_TRUE(tunnels) << tunnels.error().display();
  ASSERT_EQ(tunnels->size(), 2u);
  // t1 comes first although t2 was seeded first.
  EXPECT_EQ((*tunnels)[0].id, "t1");
  // The base is used verbatim (a trailing "/" doubles), and the id stays one path segment.
  EXPECT_EQ(only_request(), "GET /api//agents/d%2F1/channels/tunnels/aggregate");

  struct Case {
    const char* record;
    std::optional<std::string> user;
  } cases[] = {
      {R"({"id":"7","type":{"config":{"ssh_username":"root"}}})", "root"},
      {R"({"id":"7","type":{"config":{"ssh_username":""}}})", std::nullopt},
      {R"({"id":"7","type":{}})", std::nullopt},
      {R"({"id":"7","type":{"config":{"ssh_username":5}}})", std::nullopt},
  };
  for (const auto& c : cases) {
    platform.seed_devices(json::array({json::parse(c.record)}));
    auto user = run_async([&] { return fetch_ssh_username(client, platform.base_url(), "7"); });
    ASSERT_TRUE(user) << user.error().display();
    EXPECT_EQ(*user, c.user) << c.record;
    EXPECT_EQ(only_request(), "GET /devices/7/");
  }
}

TEST_F(PlatformCalls, TunnelCreation) {
  // The body keys come out in alphabetical order. timeout_ms 1800000 is 30 minutes, and a missing
  // username is sent as null.
  for (const auto& user : {std::optional<std::string>("root"), std::optional<std::string>()}) {
    auto t = run_async([&] { return create_tunnel(client, platform.data_url(), "d1", user); });
    ASSERT_TRUE(t) << t.error().display();
    EXPECT_FALSE(t->id.empty());
    EXPECT_EQ(t->name, "SSH");
    EXPECT_EQ(only_request(),
              std::string("POST /api/agents/d1/tunnels {\"hostname\":\"localhost\",\"name\":\"SSH\",\"port\":22,"
                          "\"protocol\":\"tcp\",\"service\":\"ssh\",\"timeout_ms\":1800000,\"username\":") +
                  (user ? "\"root\"" : "null") + "} [application/json]");
  }
  // An answer without an id is accepted with an empty id, but one without a port is an error
  // naming the field.
  platform.answer("POST", "/api/agents/d1/tunnels", 201, R"({"name":"SSH","port":22,"protocol":"tcp"})");
  auto t = run_async([&] { return create_tunnel(client, platform.data_url(), "d1", std::nullopt); });
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id, "");
  platform.answer("POST", "/api/agents/d1/tunnels", 201, R"({"name":"SSH","protocol":"tcp"})");
  t = run_async([&] { return create_tunnel(client, platform.data_url(), "d1", std::nullopt); });
  EXPECT_EQ(t.error().display(), "unexpected tunnel in create response: missing field `port`");
}

TEST_F(PlatformCalls, SessionBodies) {
  struct Case {
    std::function<void(OpenArgs&)> set;
    const char* body;
  } cases[] = {
      {[](OpenArgs&) {}, R"({"allow_ips":[],"auto_knock":false,"mode":"cli","ttl_ms":null})"},
      {[](OpenArgs& a) { a.ttl = 30; a.mode = TunnelMode::public_; },
       R"({"allow_ips":[],"auto_knock":false,"mode":"public","ttl_ms":1800000})"},
      {[](OpenArgs& a) { a.ttl_ms = 5000; a.mode = TunnelMode::http; a.auto_knock = true; a.allow_ips = {"10.0.0.1", "::1"}; },
       R"({"allow_ips":["10.0.0.1","::1"],"auto_knock":true,"mode":"http","ttl_ms":5000})"},
      {[](OpenArgs& a) { a.ttl = UINT64_MAX; },
       R"({"allow_ips":[],"auto_knock":false,"mode":"cli","ttl_ms":18446744073709551615})"},
  };
  for (const auto& c : cases) {
    OpenArgs args;
    c.set(args);
    EXPECT_EQ(create_session_body(args).dump(), c.body);
  }
  // An empty tunnel id leaves an empty segment.
  platform.answer("POST", "/api/agents/d1/tunnels//sessions", 201, R"({"session_id":"s"})");
  auto answer = run_async([&] { return request_session(client, platform.data_url(), "d1", "", create_session_body(OpenArgs{})); });
  ASSERT_TRUE(answer) << answer.error().display();
  EXPECT_EQ((*answer)["session_id"], "s");
  EXPECT_EQ(only_request(), R"(POST /api/agents/d1/tunnels//sessions {"allow_ips":[],"auto_knock":false,"mode":"cli","ttl_ms":null} [application/json])");
}

TEST_F(PlatformCalls, CloseSessionWritesOneLine) {
  struct Case {
    int status;
    std::string line;
  } cases[] = {
      {204, "session closed\n"},
      {299, "session closed\n"},
      {300, "could not close session: 300 Multiple Choices\n"},
      {404, "could not close session: 404 Not Found\n"},
  };
  // "#" and "?" in the tunnel and session ids are percent-encoded, and an empty relay id is still
  // sent as "relay_id=".
  const std::string path = "/api/agents/d1/tunnels/t%231/sessions/s%3F1";
  for (const auto& c : cases) {
    // Any 2xx status, even 299, counts as closed. 300 and above are reported with their reason,
    // always as one stderr line.
    platform.answer("DELETE", path, c.status, "body");
    ::testing::internal::CaptureStderr();
    run_async([&] { return close_session(client, {platform.data_url(), "d1", "t#1", "s?1", ""}); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(only_request(), "DELETE " + path + "?relay_id=");
  }
  ::testing::internal::CaptureStderr();
  // Nothing listens on port 1, so the transport error itself is reported, quoting the URL without
  // its query.
  run_async([&] { return close_session(client, {"http://127.0.0.1:1/api", "d", "t", "s", "r"}); });
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.rfind("could not close session: error sending request for url (http://127.0.0.1:1/api/agents/d/tunnels/t/sessions/s): ", 0), 0u) << line;
}

}  // namespace
}  // namespace velmor_tunnel::app
