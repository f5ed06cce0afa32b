#pragma once
// The control messages of a relay connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor_tunnel::proto::msg {

inline constexpr std::uint32_t MAX_MESSAGE_LEN = 65536;
inline constexpr std::uint8_t PROTOCOL_VERSION = 1;

enum class Protocol { tcp, http, https };
enum class Role { device, client };

std::string_view to_string(Protocol p) noexcept;  // "tcp", "http", "https"
std::string_view to_string(Role r) noexcept;      // "device", "client"

struct Hello {
  std::uint8_t version = PROTOCOL_VERSION;
  Role role = Role::client;
  std::string session_id;
  std::string token;

  friend bool operator==(const Hello&, const Hello&) = default;
};

struct HelloAck {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> session_id;

  friend bool operator==(const HelloAck&, const HelloAck&) = default;
};

struct Open {
  std::string target_host;
  std::uint16_t target_port = 0;
  Protocol protocol = Protocol::tcp;
  std::optional<std::string> source;

  friend bool operator==(const Open&, const Open&) = default;
};

struct OpenAck {
  bool ok = false;
  std::optional<std::string> reason;

  friend bool operator==(const OpenAck&, const OpenAck&) = default;
};

// Relay to device on the control stream, tagged by "type"; its only variant is Close ("close").
struct ControlClose {
  std::string reason;

  friend bool operator==(const ControlClose&, const ControlClose&) = default;
};
struct Control {
  ControlClose close;  // the only variant

  friend bool operator==(const Control&, const Control&) = default;
};

}  // namespace velmor_tunnel::proto::msg
