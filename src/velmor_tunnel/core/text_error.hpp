#pragma once

#include <string>

#include "velmor_tunnel/core/error_chain.hpp"

namespace velmor_tunnel {

// An error that is nothing but its display text and has no source. The tag keeps errors of
// different origins apart, so that each converts into the wrapping error's own variant.
template <class Tag>
class TextError final : public ErrorSource {
 public:
  TextError() = default;
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace velmor_tunnel
