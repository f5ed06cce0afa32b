/*
 * Checks that pretty_json indents by two spaces, sorts keys, and prints empty containers as {} and
 * []. print_json adds a final line feed.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/text/print_json.hpp"

namespace velmor_tunnel::app {
namespace {

using nlohmann::json;

TEST(PrettyJson, Layout) {
  EXPECT_EQ(pretty_json(json{{"closed", "abc"}}), "{\n  \"closed\": \"abc\"\n}");
  const json v = json::parse(R"({"b":[1,{"y":null,"x":true}],"a":{},"c":[],"B":"\u0001\b\f\n\r\t\"\\/é"})");
  EXPECT_EQ(pretty_json(v),
            "{\n"
            "  \"B\": \"\\u0001\\b\\f\\n\\r\\t\\\"\\\\/é\",\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": true,\n"
            "      \"y\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": []\n"
            "}");
}

TEST(PrettyJson, PrintsAndFlushesWithALineFeed) {
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(print_json(json{{"closed", "abc"}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "{\n  \"closed\": \"abc\"\n}\n");
}

// Doubles keep a ".0" and switch to exponent form below 1e-5 or from 1e16. Integers up to
// UINT64_MAX print exactly, and a larger one becomes a double.
TEST(JsonNumberText, ShortestForms) {
  struct Case {
    const char* input;
    const char* text;
  } cases[] = {
      {"1.5", "1.5"},       {"2.0", "2.0"},         {"1e30", "1e30"},
      {"-1.5e-7", "-1.5e-7"}, {"0.0001", "0.0001"},  {"0.00001", "0.00001"}, {"0.000001", "1e-6"},
      {"1e15", "1000000000000000.0"}, {"1e16", "1e16"}, {"1e17", "1e17"}, {"123.456e5", "12345600.0"},
      {"1.2345e20", "1.2345e20"}, {"-0.0", "-0.0"}, {"123456789012345678901", "1.2345678901234568e20"},
      {"42", "42"}, {"-7", "-7"}, {"18446744073709551615", "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(pretty_json(json::parse(c.input)), c.text) << c.input;
}

}  // namespace
}  // namespace velmor_tunnel::app
