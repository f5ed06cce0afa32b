// NO_COLOR and the log filter as the user sets them, seen through the device subcommand's events.

#include <gtest/gtest.h>

#include "echo_server.hpp"
#include "program.hpp"

using namespace velmor_tunnel::e2e;

namespace {

const std::string ENDED = "session ended: SessionStats { streams_opened: 0, streams_refused: 0, reconnects: ";

// An INFO event ("session expired") and nothing else.
Outcome expire_at_once(Env env) {
  return run({"device", "--relay-url", "ws://127.0.0.1:9/relay", "--session-id", "s1", "--target", "h:1", "--token",
              "k", "--ttl-ms", "0"},
             std::move(env));
}

// A WARN event ("connect failed"), one wait of about a second, then the INFO "session expired".
// The session ends at the next whole second of the clock: a start that reaches it before the
// first connect (a loaded machine) expires at once and is run again.
Outcome fail_once(const Env& env) {
  Outcome o;
  for (int attempt = 0; attempt < 5; ++attempt) {
    o = run({"device", "--relay-url", "ws://127.0.0.1:" + std::to_string(free_port()) + "/relay", "--session-id",
             "s1", "--target", "h:1", "--token", "k", "--ttl-ms", "1"},
            env);
    if (o.err.find(ENDED + "0 }") == std::string::npos) break;
  }
  return o;
}

TEST(Logging, FilterValues) {
  struct Case {
    std::optional<std::string> filter;
    bool warn_shown;
    bool info_shown;
  };
  const Case cases[] = {
      {std::nullopt, true, false},
      {"", false, false},
      {",,warn,", true, false},
      {"info,velmor_tunnel=loud", true, false},
      {"velmor_tunnel=info", true, true},
      {"info,velmor_tunnel::device=warn", true, false},
      {"velmor_tunnel::client=trace", false, false},
  };
  for (const auto& c : cases) {
    Env env{{"NO_COLOR", "1"}};
    if (c.filter) env["VELMOR_LOG"] = *c.filter;
    const auto o = fail_once(env);
    const std::string name = c.filter ? "\"" + *c.filter + "\"" : "unset";
    EXPECT_EQ(o.status, 0) << name;
    EXPECT_EQ(o.err.find(" WARN velmor_tunnel::device: connect failed: ") != std::string::npos, c.warn_shown)
        << name << "\n" << o.err;
    EXPECT_EQ(o.err.find(" INFO velmor_tunnel::device: session expired sid=s1\n") != std::string::npos, c.info_shown)
        << name << "\n" << o.err;
    EXPECT_NE(o.err.find(ENDED + "1 }\n"), std::string::npos) << o.err;
  }
}

TEST(Logging, NoColor) {
  struct Case {
    std::optional<std::string> no_color;
    bool coloured;
  };
  const Case cases[] = {{std::nullopt, true}, {"", true}, {"0", false}, {"false", false}, {"1", false}};
  for (const auto& c : cases) {
    Env env{{"VELMOR_LOG", "info"}};
    if (c.no_color) env["NO_COLOR"] = *c.no_color;
    const auto o = expire_at_once(env);
    ASSERT_EQ(o.status, 0);
    const auto line = o.err.substr(0, o.err.find('\n') + 1);
    if (c.coloured) {
      EXPECT_EQ(line.rfind("\x1b[2m", 0), 0u) << line;
      EXPECT_NE(line.find("\x1b[32m INFO\x1b[0m \x1b[2mvelmor_tunnel::device\x1b[0m\x1b[2m:\x1b[0m session expired "
                          "\x1b[3msid\x1b[0m\x1b[2m=\x1b[0ms1\n"),
                std::string::npos)
          << line;
    } else {
      EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
      EXPECT_EQ(line.substr(27), "  INFO velmor_tunnel::device: session expired sid=s1\n") << line;
    }
    // The program's own messages are never coloured.
    EXPECT_EQ(o.err.substr(line.size()), ENDED + "0 }\n");
  }
}

}  // namespace
