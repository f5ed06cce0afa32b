#pragma once
// Reading a Protocol from a JSON value, for the protocol fields of the API records.

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "velmor_tunnel/error_chain.hpp"
#include "velmor_tunnel/proto/msg/messages.hpp"
#include "velmor_tunnel/result.hpp"

namespace velmor_tunnel::proto::msg {

// The JSON reader's error: a message such as "unknown variant `TCP`, expected one of ...".
class JsonDecodeError final : public ErrorSource {
 public:
  JsonDecodeError() = default;
  explicit JsonDecodeError(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }

 private:
  std::string message_;
};

// "tcp", "http" or "https", or an object whose only member is one of those names with null.
Result<Protocol, JsonDecodeError> protocol_from_value(const nlohmann::json& v);

}  // namespace velmor_tunnel::proto::msg
