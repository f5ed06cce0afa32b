#pragma once
// Renewing a profile's access token with an OAuth2 refresh-token grant.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/auth/profile.hpp"
#include "app/command_error.hpp"

namespace velmor_tunnel::app {

// The lifetime assumed when the answer carries no numeric expires_in.
inline constexpr double DEFAULT_EXPIRES_IN = 3600.0;

struct RefreshedToken {
  std::string access_token;
  double expires_in = DEFAULT_EXPIRES_IN;  // seconds
  std::optional<std::string> refresh_token;
};

// POST {AUTH_SERVER_URL}/oauth2/token with grant_type, access_token, refresh_token and
// client_id in the query and no body, sent without the API client's headers.
boost::asio::awaitable<CommandResult<RefreshedToken>> refresh_access_token(
    const Profile& profile, std::optional<std::string> token);

}  // namespace velmor_tunnel::app
