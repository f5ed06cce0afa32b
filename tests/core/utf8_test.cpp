/*
 * Checks utf8::is_valid and utf8::lossy against one table of inputs, each giving the expected
 * validity and the exact lossy output, so a single loop covers well-formed text and several kinds
 * of ill-formed sequence.
 */
#include "velmor_tunnel/core/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velmor_tunnel;

struct Case {
  std::string_view name;
  std::string_view in;
  bool valid;
  std::string_view lossy;
};

TEST(Utf8, ValidityAndLossyReplacementOfMaximalSubparts) {
  // The replacement counts show the rule: a truncated but otherwise valid prefix, as in the
  // four-byte case, becomes one replacement, while each byte of an overlong, surrogate or
  // out-of-range sequence gets its own.
  const Case cases[] = {
      {"empty", "", true, ""},
      {"ascii", "abc", true, "abc"},
      {"every length", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
      {"overlong two-byte", "\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong three-byte", "\xE0\x80\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"truncated four-byte is one subpart", "\xF0\x9F\x98" "a", false, "\xEF\xBF\xBD" "a"},
      {"lone continuation", "a\x80" "b", false, "a\xEF\xBF\xBD" "b"},
      {"truncated at the end", "a\xE2\x82", false, "a\xEF\xBF\xBD"},
      {"invalid lead byte", "\xFF", false, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::is_valid(c.in), c.valid) << c.name;
    EXPECT_EQ(utf8::lossy(c.in), c.lossy) << c.name;
  }
}

}  // namespace
