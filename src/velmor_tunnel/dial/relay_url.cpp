/*
 * Splits a ws or wss relay URL into what the WebSocket connect needs. The text is parsed as a URI;
 * the scheme sets tls, the host must be present and non-empty, and the port falls back to 80 or
 * 443 unless one is written. Every other shape yields a WsError naming the problem.
 */
#include "velmor_tunnel/dial/relay_url.hpp"

#include <charconv>

// Boost.URL is used header-only (Debian ships no compiled libboost_url): its sources are
// compiled once, here.
#include <boost/url/parse.hpp>
#include <boost/url/src.hpp>

namespace urls = boost::urls;

namespace velmor_tunnel::dial {

Result<RelayUrl, WsError> parse_relay_url(std::string_view text) {
  auto parsed = urls::parse_uri(text);
  if (!parsed) return unexpected(WsError("invalid relay URL: " + parsed.error().message()));
  const urls::url_view& u = *parsed;

  RelayUrl out;
  if (u.scheme_id() == urls::scheme::ws) {
    out.tls = false;
  } else if (u.scheme_id() == urls::scheme::wss) {
    out.tls = true;
  } else {
    return unexpected(WsError("URL scheme not supported: " + std::string(u.scheme())));
  }
  if (!u.has_authority() || u.encoded_host().empty()) {
    return unexpected(WsError("relay URL has no host"));
  }
  // The host to resolve drops the IPv6 brackets, while the Host header keeps the encoded host as
  // written.
  out.host = std::string(u.encoded_host_address());
  out.port = out.tls ? 443 : 80;
  out.host_header = std::string(u.encoded_host());
  if (u.has_port() && !u.port().empty()) {
    auto port = u.port();
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must parse and stay within 65535: "8443" gives 8443, "70000" or "84a" is
    // refused.
    if (ec != std::errc{} || end != port.data() + port.size() || value > 65535) {
      return unexpected(WsError("invalid port in relay URL: " + std::string(port)));
    }
    out.port = static_cast<std::uint16_t>(value);
    out.host_header += ":" + std::string(port);
  }
  out.target = std::string(u.encoded_path());
  // Boost.URL 1.81 reads "ws://h:12ab/" as port 12 and path "ab/"; after an authority a path
  // must start with "/".
  if (!out.target.empty() && out.target.front() != '/') {
    return unexpected(WsError("invalid relay URL: bad port or path"));
  }
  if (out.target.empty()) out.target = "/";
  if (u.has_query()) out.target += "?" + std::string(u.encoded_query());
  return out;
}

}  // namespace velmor_tunnel::dial
