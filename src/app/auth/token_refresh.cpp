/*
 * Performs the refresh-token grant for a profile. refresh_access_token checks the profile's keys,
 * builds a POST whose parameters all travel in the URL query, sends it with a fresh HttpClient,
 * and turns the answer into a RefreshedToken. A non-2xx answer becomes an error whose quoted body
 * passes through refusal_body, which masks both tokens before the text is shortened.
 */
#include "app/auth/token_refresh.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/auth/endpoints.hpp"
#include "app/platform/http_client.hpp"
#include "app/platform/read_json.hpp"
#include "app/platform/status_text.hpp"
#include "app/platform/url_text.hpp"
#include "app/text/utf8_text.hpp"

namespace velmor_tunnel::app {
namespace asio = boost::asio;
namespace {

// A missing key reads as empty, and the callers treat empty as absent.
std::string value_of(const Profile& profile, const char* key) {
  const auto it = profile.find(key);
  return it == profile.end() ? std::string() : it->second;
}

HttpRequest token_request(std::string base, const std::optional<std::string>& token,
                          const std::string& refresh_token, const std::string& client_id) {
  HttpRequest req;
  req.method = "POST";
  // Trailing slashes come off the base before TOKEN_PATH is appended.
  req.url = without_trailing_slashes(std::move(base)) + std::string(TOKEN_PATH) + "?" +
            form_encode(QueryPairs{{"grant_type", "refresh_token"},
                                   {"access_token", token.value_or("")},
                                   {"refresh_token", refresh_token},
                                   {"client_id", client_id}});
  return req;
}

// Every occurrence of a secret replaced by "***"; the longer secret first, so that one holding
// the other is not left half shown.
std::string masked(std::string text, std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : secrets) {
    // An empty secret is skipped, since find would match it at every position.
    if (secret.empty()) continue;
    // The search resumes just past the inserted "***", so the mask itself is never searched again:
    // "abcabc" with secret "abc" becomes "******".
    for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

// A refusing token endpoint may echo the request, which carried both tokens (also form-encoded).
std::string refusal_body(std::string_view body, const std::optional<std::string>& token,
                         const std::string& refresh_token) {
  std::vector<std::string> secrets{refresh_token, form_encode(refresh_token)};
  // The access token is masked only when one was sent.
  if (token) {
    secrets.push_back(*token);
    secrets.push_back(form_encode(*token));
  }
  return shorten_error_body(masked(utf8_lossy(body), std::move(secrets)));
}

}  // namespace

asio::awaitable<CommandResult<RefreshedToken>> refresh_access_token(const Profile& profile,
                                                                   std::optional<std::string> token) {
  const std::string refresh_token = value_of(profile, "REFRESH_TOKEN");
  // Both required values are checked before any connection is made.
  if (refresh_token.empty()) co_return fail("profile has no refresh token; run `velmor login`");
  const std::string client_id = value_of(profile, "AUTH_SERVER_CLIENT_ID");
  if (client_id.empty()) co_return fail("profile has no AUTH_SERVER_CLIENT_ID; run `velmor login`");
  std::string base = value_of(profile, "AUTH_SERVER_URL");
  // An empty or missing AUTH_SERVER_URL falls back to DEFAULT_AUTH_SERVER.
  if (base.empty()) base = DEFAULT_AUTH_SERVER;

  HttpRequest req = token_request(std::move(base), token, refresh_token, client_id);
  auto client = HttpClient::create();
  if (!client) co_return unexpected(CommandError(std::move(client).error()));
  auto resp = co_await client->send(std::move(req));
  if (!resp) co_return unexpected(CommandError(std::move(resp).error()));

  if (resp->status < 200 || resp->status > 299) {
    // When the body could not be read, the refusal is reported with the status alone.
    const std::string body = resp->body_error ? std::string() : refusal_body(resp->body, token, refresh_token);
    co_return fail("token refresh failed: " + status_text(resp->status) + " " + body +
                   "; run `velmor login`");
  }
  // Only a successful status reaches here, so a body error now fails the whole refresh.
  if (resp->body_error) co_return unexpected(CommandError(*resp->body_error));
  auto answer = parse_json_text(resp->body);
  if (!answer) co_return unexpected(CommandError(HttpError("error decoding response body: " + answer.error().display())));

  // find is only called on an object. Any other JSON value ends in the same error as a missing or
  // non-string access_token.
  const auto access = answer->is_object() ? answer->find("access_token") : answer->end();
  if (!answer->is_object() || access == answer->end() || !access->is_string()) {
    co_return fail("refresh response has no access_token");
  }
  RefreshedToken out;
  out.access_token = access->get<std::string>();
  // A missing or non-numeric expires_in keeps DEFAULT_EXPIRES_IN.
  if (const auto e = answer->find("expires_in"); e != answer->end() && e->is_number()) {
    out.expires_in = e->get<double>();
  }
  // Without a string refresh_token in the answer, the field stays empty.
  if (const auto r = answer->find("refresh_token"); r != answer->end() && r->is_string()) {
    out.refresh_token = r->get<std::string>();
  }
  co_return out;
}

}  // namespace velmor_tunnel::app
