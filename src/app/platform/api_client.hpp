#pragma once
// The client of the control and data APIs: the bearer token and, when given, the organisation
// travel in default headers of every request.

#include <optional>
#include <string>
#include <string_view>

#include "app/command_error.hpp"
#include "app/platform/http_client.hpp"

namespace velmor_tunnel::app {

inline constexpr std::string_view ORGANISATION_HEADER = "x-velmor-organisation";

// Whether a header can carry the value: tab and the bytes 32-126 and 128-255 only.
bool is_valid_header_value(std::string_view value) noexcept;

// Fails before any request when the token or the organisation id cannot be sent in a header.
CommandResult<HttpClient> build_api_client(std::string_view token,
                                           const std::optional<std::string>& org_id);

}  // namespace velmor_tunnel::app
