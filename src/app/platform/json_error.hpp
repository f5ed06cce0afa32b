#pragma once

#include <string>

#include "velmor_tunnel/error_chain.hpp"

namespace velmor_tunnel::app {

// The JSON reader's error: a text that names the problem (and, for a parse, its place).
class JsonError final : public ErrorSource {
 public:
  JsonError() = default;
  explicit JsonError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace velmor_tunnel::app
