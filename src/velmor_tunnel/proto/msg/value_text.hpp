#pragma once
// How the decoders' failure texts show the values they found.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace velmor_tunnel::proto::msg::detail {

// Plain decimal notation with at least one fractional digit: "1.0", "0.5", "NaN", "inf".
std::string float_text(double f);
// Between double quotes, with quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view s);
bool is_utf8(std::span<const std::byte> bytes) noexcept;
// The bytes as text, each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::byte> bytes);

}  // namespace velmor_tunnel::proto::msg::detail
