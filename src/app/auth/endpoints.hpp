#pragma once
// The hosted platform's built-in endpoints, used when neither the command line nor the profile
// names one. Profile and built-in values lose their trailing "/" when read.

#include <string_view>

namespace velmor_tunnel::app {

inline constexpr std::string_view DEFAULT_DATA_API = "https://data.velmor.example/api";
inline constexpr std::string_view DEFAULT_CONTROL_API = "https://api.velmor.example";
inline constexpr std::string_view DEFAULT_AUTH_SERVER = "https://auth.velmor.example";

// Appended to the OAuth2 server base.
inline constexpr std::string_view TOKEN_PATH = "/oauth2/token";

}  // namespace velmor_tunnel::app
