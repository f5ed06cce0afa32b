#include "app/auth/resolve_credentials.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/auth/endpoints.hpp"
#include "app/auth/profile.hpp"
#include "app/auth/token_expiry.hpp"
#include "app/auth/token_refresh.hpp"
#include "app/platform/url_text.hpp"
#include "app/text/utf8_text.hpp"

namespace velmor_tunnel::app {
namespace asio = boost::asio;
namespace {

// The option verbatim; else the profile's value when not empty, else the default, both
// without trailing slashes.
std::string endpoint(const std::optional<std::string>& option, const Profile& profile,
                     const char* key, std::string_view fallback) {
  if (option) return *option;
  const auto it = profile.find(key);
  return without_trailing_slashes(it != profile.end() && !it->second.empty() ? it->second
                                                                             : std::string(fallback));
}

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

asio::awaitable<CommandResult<Credentials>> resolve_credentials(const AuthArgs& auth) {
  if (auth.token) {
    co_return Credentials{auth.api.value_or(std::string(DEFAULT_DATA_API)),
                          auth.control_api.value_or(std::string(DEFAULT_CONTROL_API)), *auth.token};
  }
  const char* home = std::getenv("HOME");
  if (!home || !is_valid_utf8(home)) co_return fail("HOME is not set");
  const std::string path = profile_path(home);
  auto text = read_profile_file(path);
  if (!text) co_return fail(path + ": " + text.error() + "; run `velmor login`");
  const auto range = find_profile_section(*text, auth.profile);
  if (!range) co_return fail("no [profile=" + auth.profile + "] in " + path);
  Profile profile = parse_profile(std::string_view(*text).substr(range->start, range->end - range->start));

  std::optional<std::string> token = profile_token(profile);
  if (refresh_due(profile, unix_now_f64())) {
    auto fresh = co_await refresh_access_token(profile, token);
    if (!fresh) co_return unexpected(std::move(fresh).error());
    profile["TOKEN"] = fresh->access_token;
    profile["TOKEN_EXPIRES"] = format_token_expires(unix_now_f64() + fresh->expires_in);
    if (fresh->refresh_token) profile["REFRESH_TOKEN"] = *fresh->refresh_token;
    token = fresh->access_token;
    if (auto written = write_back_profile(path, auth.profile, profile); !written) {
      co_return unexpected(std::move(written).error());
    }
    write_stderr("refreshed token for profile " + auth.profile + "\n");
  }
  co_return Credentials{endpoint(auth.api, profile, "BASE_DATA_URL", DEFAULT_DATA_API),
                        endpoint(auth.control_api, profile, "BASE_URL", DEFAULT_CONTROL_API),
                        token.value_or("")};
}

}  // namespace velmor_tunnel::app
