/*
 * Picks proxies from environment variables through an injectable lookup, so the read_proxy_env
 * without arguments only wraps the process environment. either_case decides each variable,
 * read_proxy_env fills the ProxyEnv with ALL_PROXY as the fallback, and proxy_for_url later
 * selects one entry by the URL's scheme.
 */
#include "app/platform/proxy_env.hpp"

#include <cstdlib>

#include "app/text/utf8_text.hpp"

namespace velmor_tunnel::app {
namespace {

// The upper-case variable, else the lower-case one; empty values count as unset.
std::optional<std::string> either_case(const EnvLookup& get, std::string_view upper,
                                       std::string_view lower, bool upper_allowed = true) {
  if (upper_allowed) {
    if (auto v = get(upper); v && !v->empty()) return v;
  }
  if (auto v = get(lower); v && !v->empty()) return v;
  return std::nullopt;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    // Only s is folded, so the prefix must already be lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

ProxyEnv read_proxy_env(const EnvLookup& get) {
  ProxyEnv env;
  const auto all = either_case(get, "ALL_PROXY", "all_proxy");
  // Any value of REQUEST_METHOD, even an empty one, skips upper-case HTTP_PROXY, while lower-case
  // http_proxy is still read.
  const bool cgi = get("REQUEST_METHOD").has_value();
  env.http = either_case(get, "HTTP_PROXY", "http_proxy", !cgi);
  // With only ALL_PROXY set, both http and https take its value.
  if (!env.http) env.http = all;
  env.https = either_case(get, "HTTPS_PROXY", "https_proxy");
  if (!env.https) env.https = all;
  env.no_proxy = either_case(get, "NO_PROXY", "no_proxy");
  return env;
}

ProxyEnv read_proxy_env() {
  return read_proxy_env([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    // Invalid UTF-8 counts as unset.
    if (!v || !is_valid_utf8(v)) return std::nullopt;
    return std::string(v);
  });
}

std::optional<std::string> proxy_for_url(const ProxyEnv& env, std::string_view url) {
  if (starts_with_ignoring_case(url, "https://")) return env.https;
  if (starts_with_ignoring_case(url, "http://")) return env.http;
  // Any other scheme gets no proxy.
  return std::nullopt;
}

}  // namespace velmor_tunnel::app
