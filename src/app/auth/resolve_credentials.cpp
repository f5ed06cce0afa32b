#include "app/auth/resolve_credentials.hpp"

#include <cstdlib>

#include "app/auth/endpoints.hpp"
#include "app/auth/profile.hpp"
#include "app/auth/profile_lock.hpp"
#include "app/auth/token_expiry.hpp"
#include "app/auth/token_refresh.hpp"
#include "app/log/stderr.hpp"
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

// The named profile's section of the file at path, read and parsed.
CommandResult<Profile> read_section(const std::string& path, const std::string& name) {
  auto text = read_profile_file(path);
  if (!text) return fail(path + ": " + text.error() + "; run `velmor login`");
  const auto range = find_profile_section(*text, name);
  if (!range) return fail("no [profile=" + name + "] in " + path);
  return parse_profile(std::string_view(*text).substr(range->start, range->end - range->start));
}

// Refreshes the profile's token and writes the new values back into the profile and the file.
asio::awaitable<CommandResult<void>> renew(const std::string& path, const std::string& name, Profile& profile,
                                           bool have_lock) {
  const std::optional<std::string> token = profile_token(profile);
  auto request = refresh_access_token(profile, token);
  auto fresh = co_await std::move(request);
  if (!fresh) co_return unexpected(std::move(fresh).error());
  profile["TOKEN"] = fresh->access_token;
  profile["TOKEN_EXPIRES"] = format_token_expires(unix_now_f64() + fresh->expires_in);
  if (fresh->refresh_token) profile["REFRESH_TOKEN"] = *fresh->refresh_token;
  auto written = have_lock ? write_back_locked_profile(path, name, profile) : write_back_profile(path, name, profile);
  if (!written) co_return unexpected(std::move(written).error());
  co_return CommandResult<void>();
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
  auto read = read_section(path, auth.profile);
  if (!read) co_return unexpected(std::move(read).error());
  Profile profile = std::move(*read);

  if (refresh_due(profile, unix_now_f64())) {
    // Runs started together would each spend the one refresh token, which a server that
    // rotates them refuses (or answers by revoking them all): the refresh happens under the
    // profile's lock, after another look at a profile that a run holding it may have renewed.
    auto waiting = lock_profile(path);
    auto locked = co_await std::move(waiting);
    if (!locked) co_return unexpected(std::move(locked).error());
    const bool have_lock = locked->has_value();
    if (have_lock) {
      read = read_section(path, auth.profile);
      if (!read) co_return unexpected(std::move(read).error());
      profile = std::move(*read);
    }
    if (refresh_due(profile, unix_now_f64())) {
      auto renewed = co_await renew(path, auth.profile, profile, have_lock);
      if (!renewed) co_return unexpected(std::move(renewed).error());
      write_stderr("refreshed token for profile " + auth.profile + "\n");
    }
  }
  co_return Credentials{endpoint(auth.api, profile, "BASE_DATA_URL", DEFAULT_DATA_API),
                        endpoint(auth.control_api, profile, "BASE_URL", DEFAULT_CONTROL_API),
                        profile_token(profile).value_or("")};
}

}  // namespace velmor_tunnel::app
