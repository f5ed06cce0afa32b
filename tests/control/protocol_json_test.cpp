/*
 * Tests protocol_from_value, which reads a JSON value into a Protocol. Two forms are accepted: a
 * lowercase variant name as a string, or an object with one key whose value is null. Every other
 * input must fail, and its error's display text is compared word for word. Both tests are table
 * driven: each input is parsed with json::parse, passed through the function, and checked for
 * has_value before the value or the error text is compared.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/platform/protocol_json.hpp"

using velmor_tunnel::app::protocol_from_value;
using velmor_tunnel::proto::msg::Protocol;
using nlohmann::json;

TEST(ProtocolFromValue, AcceptedForms) {
  struct Case {
    const char* input;
    Protocol want;
  };
  const Case cases[] = {
      {R"("tcp")", Protocol::tcp},
      {R"("http")", Protocol::http},
      {R"("https")", Protocol::https},
      {R"({"https": null})", Protocol::https},
      {R"({"tcp": null})", Protocol::tcp},
  };
  for (const auto& c : cases) {
    auto r = protocol_from_value(json::parse(c.input));
    // ASSERT, not EXPECT, because the next line dereferences r. gtest only evaluates the streamed
    // message when the assertion fails, so r.error() is read only when there is no value.
    ASSERT_TRUE(r.has_value()) << c.input << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.input;
  }
}

TEST(ProtocolFromValue, Failures) {
  struct Case {
    const char* input;
    const char* text;
  };
  // The cases pin the rules down. Names are case-sensitive, so "TCP" fails. A one-key object must
  // hold null ("unit"), and any other value is reported by its own type. Zero or two keys fail as
  // a map. Numbers, booleans, null and arrays at the top level all get "expected string or map".
  const Case cases[] = {
      {R"("TCP")", "unknown variant `TCP`, expected one of `tcp`, `http`, `https`"},
      {R"("")", "unknown variant ``, expected one of `tcp`, `http`, `https`"},
      {R"({"ftp": null})", "unknown variant `ftp`, expected one of `tcp`, `http`, `https`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"tcp": null, "http": null})", "invalid value: map, expected map with a single key"},
      {R"({"http": 1})", "invalid type: integer `1`, expected unit"},
      {R"({"http": "x"})", "invalid type: string \"x\", expected unit"},
      {R"({"http": {}})", "invalid type: map, expected unit"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"(-3)", "invalid type: integer `-3`, expected string or map"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected string or map"},
      {R"(true)", "invalid type: boolean `true`, expected string or map"},
      {R"(null)", "invalid type: unit value, expected string or map"},
      {R"(["tcp"])", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    auto r = protocol_from_value(json::parse(c.input));
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().display(), c.text) << c.input;
  }
}
