#pragma once
// The error that ends a subcommand; the top level prints its display text once.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/platform/http_error.hpp"
#include "app/platform/json_error.hpp"
#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel::app {

class CommandError final : public ErrorSource {
 public:
  enum class Kind { text, tunnel, io, http, json };

  CommandError() = default;
  CommandError(TunnelError e) : v_(std::move(e)) {}  // NOLINT: conversions by design
  CommandError(IoError e) : v_(std::move(e)) {}      // NOLINT
  CommandError(HttpError e) : v_(std::move(e)) {}    // NOLINT
  CommandError(JsonError e) : v_(std::move(e)) {}    // NOLINT
  static CommandError text(std::string t) { return CommandError(Text{std::move(t), std::nullopt}); }
  // A text followed by a list (of devices, tunnels), one line each. The line breaks are the
  // program's own, so they survive on the terminal while those inside the listed names do not.
  static CommandError with_lines(std::string t, std::vector<std::string> lines) {
    return CommandError(Text{std::move(t), std::move(lines)});
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  // The text, and each line of a list after a "\n".
  std::string display() const override;
  // The display text for standard error: its parts may quote the relay, the APIs or the
  // profile, so their control characters are escaped (escape_controls); only the line breaks
  // before the lines of a list stay.
  std::string terminal_text() const;
  // The wrapped error; nullptr for a plain text.
  const ErrorSource* source() const override;

 private:
  struct Text {
    std::string text;
    std::optional<std::vector<std::string>> lines;
  };
  using Variant = std::variant<Text, TunnelError, IoError, HttpError, JsonError>;
  explicit CommandError(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

template <class T>
using CommandResult = Result<T, CommandError>;

// Shorthand for returning a plain-text failure.
inline Unexpected<CommandError> fail(std::string text) {
  return {CommandError::text(std::move(text))};
}
inline Unexpected<CommandError> fail_with_lines(std::string text, std::vector<std::string> lines) {
  return {CommandError::with_lines(std::move(text), std::move(lines))};
}

}  // namespace velmor_tunnel::app
