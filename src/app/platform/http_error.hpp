#pragma once

#include <string>

#include "velmor_tunnel/error_chain.hpp"

namespace velmor_tunnel::app {

// A failure of the HTTP client: the request could not be sent, no answer arrived, or the
// answer's body could not be read. The text never holds the request's query or headers, which
// may carry tokens.
class HttpError final : public ErrorSource {
 public:
  HttpError() = default;
  explicit HttpError(std::string text) : text_(std::move(text)) {}
  std::string display() const override { return text_; }

 private:
  std::string text_;
};

}  // namespace velmor_tunnel::app
