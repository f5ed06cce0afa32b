#pragma once
// The few UTF-8 operations the program needs on profile text and API answers. The standard
// library has none of them and the JSON library checks UTF-8 only inside its own parse.

#include <string>
#include <string_view>

namespace velmor_tunnel::app {

bool is_valid_utf8(std::string_view s) noexcept;
// Each invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view s);
// Leading and trailing white space in the Unicode sense removed (the text must be valid UTF-8).
std::string_view trim_unicode_space(std::string_view s) noexcept;

}  // namespace velmor_tunnel::app
