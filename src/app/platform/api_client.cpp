/*
 * Builds the HTTP client whose default headers carry the bearer token and the optional
 * organisation id, after checking that each value can travel in a header.
 */
#include "app/platform/api_client.hpp"

namespace velmor_tunnel::app {

// Because c is unsigned char, bytes 128-255 pass. Only 0-31 (except tab) and 127 are refused, and
// an empty value is valid.
bool is_valid_header_value(std::string_view value) noexcept {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c == 127)) return false;
  }
  return true;
}

CommandResult<HttpClient> build_api_client(std::string_view token,
                                           const std::optional<std::string>& org_id) {
  // The texts name the header but never show its value: the token is a secret.
  std::vector<HttpHeader> headers;
  // The check covers the whole "Bearer ..." value, so an empty token still yields a valid header.
  std::string authorization = "Bearer " + std::string(token);
  if (!is_valid_header_value(authorization)) {
    return fail("invalid header value for authorization: the token holds a character that a header cannot carry");
  }
  headers.push_back({"authorization", std::move(authorization)});
  if (org_id) {
    if (!is_valid_header_value(*org_id)) {
      return fail("invalid header value for x-velmor-organisation: the organisation id holds a character that a header cannot carry");
    }
    headers.push_back({std::string(ORGANISATION_HEADER), *org_id});
  }
  auto client = HttpClient::create(std::move(headers));
  // A failure to create the client is passed on as a command error.
  if (!client) return unexpected(CommandError(std::move(client).error()));
  return std::move(client).value();
}

}  // namespace velmor_tunnel::app
