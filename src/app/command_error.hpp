#pragma once
// The error that ends a subcommand; the top level prints its display text once.

#include <string>
#include <variant>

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
  static CommandError text(std::string t) { return CommandError(Text{std::move(t)}); }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  std::string display() const override;
  // The wrapped error; nullptr for a plain text.
  const ErrorSource* source() const override;

 private:
  struct Text { std::string text; };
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

}  // namespace velmor_tunnel::app
