#pragma once
// The device reconnect loop: dial the relay as the device, serve the session, dial again after
// failures with the jittered backoff, until expiry, Ctrl-C, the relay's Close or its refusal.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "velmor_tunnel/core/cancellation_token.hpp"
#include "velmor_tunnel/device/session_info.hpp"
#include "velmor_tunnel/core/error.hpp"
#include "velmor_tunnel/core/result.hpp"

namespace velmor_tunnel::device {

// The loop's source of the relay token, asked once before every dial.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // The token, or the text of why there is none.
  virtual Result<std::string, std::string> token() = 0;
};

// Hands out copies of the given token; never fails.
std::shared_ptr<TokenProvider> device_token_provider(std::string token);

// The relay id that the device end fills in; nothing reads it.
std::string default_relay_id();

// The final counters, or TunnelError::Refused, the only error that ends the loop.
boost::asio::awaitable<TunnelResult<SessionStats>> device_reconnect_loop(std::string relay_url,
                                                                         std::shared_ptr<TokenProvider> tokens,
                                                                         const SessionInfo& info,
                                                                         CancellationToken stop);

}  // namespace velmor_tunnel::device
