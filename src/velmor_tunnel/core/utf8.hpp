#pragma once
// UTF-8 checks shared by the control-message text and the program's profile and API text. The
// standard library has none, and the JSON library checks UTF-8 only inside its own parse.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor_tunnel::utf8 {

// Length of the valid sequence at the start of s (not empty), or 0 when none starts there; then
// `bad` is the length of the maximal invalid subpart to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t& bad) noexcept;
bool is_valid(std::string_view s) noexcept;
// Each maximal invalid subpart replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace velmor_tunnel::utf8
