/*
 * Runs the close subcommand as a whole program against a development platform that serves canned
 * answers and records each request it gets. The tests check what the run prints on each stream and
 * its exit status. They also check the exact method, path and query the command sent, including
 * when the answer is an error or not JSON, or when standard output cannot be written.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "program.hpp"
#include "support/devplatform.hpp"

using namespace velmor_tunnel::e2e;
using velmor_tunnel::testing::DevPlatform;
using nlohmann::json;

namespace {

class CloseCommand : public ::testing::Test {
 protected:
  // The API base URL points at the platform's own port, so every request the command makes reaches
  // the recorder.
  std::vector<std::string> args(const std::string& session = "s1") const {
    return {"close", "agent-1", "tun-1", session, "--relay-id", "relay-9", "--token", "t0k", "--api",
            "http://127.0.0.1:" + std::to_string(api.port()) + "/api"};
  }
  Outcome close(const std::string& session = "s1") { return run(args(session)); }
  // Tells the platform, through its control endpoint, what to reply to a DELETE on session s1's
  // path.
  void answer(int status, const std::string& body, const std::string& type = "application/json") {
    const json a = {{"method", "DELETE"},
                    {"path", "/api/agents/agent-1/tunnels/tun-1/sessions/s1"},
                    {"status", status},
                    {"body", body},
                    {"content_type", type}};
    api.request("PUT", "/_api/answer", a.dump());
  }
  json requests() { return json::parse(api.get("/_api/requests")); }

  DevPlatform api;
};

TEST_F(CloseCommand, SuccessPrintsTheClosedSession) {
  // Both an empty body and a JSON body count as success, and the printed record is the same for
  // both, so it does not depend on the answer's body.
  for (const std::string body : {"", "{\"ok\":true}"}) {
    answer(200, body);
    const auto o = close();
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "{\n  \"closed\": \"s1\"\n}\n");
    EXPECT_EQ(o.err, "");
  }
  // Only the last recorded request is checked; the relay id travels as a query parameter, not in
  // the path.
  const auto sent = requests().back();
  EXPECT_EQ(sent["method"], "DELETE");
  EXPECT_EQ(sent["path"], "/api/agents/agent-1/tunnels/tun-1/sessions/s1");
  EXPECT_EQ(sent["query"], "relay_id=relay-9");
}

TEST_F(CloseCommand, FailuresPrintNothingOnStandardOutput) {
  answer(404, "gone", "text/plain");
  auto o = close();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: 404 Not Found: gone\n");

  // A 200 whose body is not JSON still fails the run; only the Error: prefix of the message is
  // fixed here.
  answer(200, "not json", "text/plain");
  o = close();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
}

// The closed session's record is all the run shows; losing it is a failure of the run.
TEST_F(CloseCommand, StandardOutputThatCannotBeWrittenFailsTheRun) {
  answer(200, "");
  // Every write to /dev/full fails with ENOSPC, so the DELETE still reaches the platform but the
  // run exits 1.
  Program p(args(), {}, {}, "/dev/full");
  p.close_stdin();
  const auto o = p.finish();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: cannot write standard output: No space left on device\n");
  EXPECT_EQ(requests().back()["method"], "DELETE");
}

TEST_F(CloseCommand, IdsCannotChangeTheRequestPath) {
  // Slashes, dots and the question mark are percent-encoded into one path segment, so the id
  // cannot climb out of the sessions path or replace the relay_id query.
  const auto o = close("s1/../../x?relay_id=other");
  EXPECT_EQ(o.out, "");
  const auto sent = requests().back();
  EXPECT_EQ(sent["path"], "/api/agents/agent-1/tunnels/tun-1/sessions/s1%2F..%2F..%2Fx%3Frelay_id%3Dother");
  EXPECT_EQ(sent["query"], "relay_id=relay-9");
}

}  // namespace
