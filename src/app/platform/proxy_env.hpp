#pragma once
// The proxies of the HTTP APIs and the token endpoint, from ALL_PROXY, HTTP_PROXY, HTTPS_PROXY
// and NO_PROXY (each also in lower case, the upper-case form first). HTTP_PROXY is ignored
// when REQUEST_METHOD is set: under CGI a client's "Proxy:" header arrives as HTTP_PROXY.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmor_tunnel::app {

struct ProxyEnv {
  std::optional<std::string> http;      // for http:// URLs
  std::optional<std::string> https;     // for https:// URLs
  std::optional<std::string> no_proxy;  // hosts reached directly, curl's list syntax
};

// An environment lookup: the variable's value when it is set and valid UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

ProxyEnv read_proxy_env(const EnvLookup& get);
// From the process's environment.
ProxyEnv read_proxy_env();

// The proxy for a request URL (chosen by its scheme), or none.
std::optional<std::string> proxy_for_url(const ProxyEnv& env, std::string_view url);

}  // namespace velmor_tunnel::app
