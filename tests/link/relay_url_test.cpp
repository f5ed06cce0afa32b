#include <gtest/gtest.h>

#include "velmor_tunnel/dial/relay_url.hpp"

namespace velmor_tunnel::dial {
namespace {

struct UrlCase {
  const char* url;
  bool tls;
  const char* host;
  std::uint16_t port;
  const char* host_header;
  const char* target;
};

TEST(RelayUrl, TakesApartWsAndWssUrls) {
  const UrlCase cases[] = {
      {"ws://relay.example:8080/x?y=1", false, "relay.example", 8080, "relay.example:8080", "/x?y=1"},
      {"wss://relay.example/tunnel", true, "relay.example", 443, "relay.example", "/tunnel"},
      {"ws://relay.example", false, "relay.example", 80, "relay.example", "/"},
      {"ws://relay.example?a=b", false, "relay.example", 80, "relay.example", "/?a=b"},
      {"wss://user:secret@relay.example:9443/p", true, "relay.example", 9443, "relay.example:9443", "/p"},
      {"ws://[::1]:9000/r", false, "::1", 9000, "[::1]:9000", "/r"},
      {"WSS://relay.example/#frag", true, "relay.example", 443, "relay.example", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_relay_url(c.url);
    ASSERT_TRUE(u) << u.error().display();
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->host_header, c.host_header);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(RelayUrl, RefusesOtherSchemesAndMissingHosts) {
  for (const char* url : {"http://relay.example/", "https://relay.example/", "ftp://relay.example/",
                          "ws:///x", "ws://", "wss://:443/", "not a url", "", "ws://relay.example:99999/",
                          "ws://relay.example:12ab/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(parse_relay_url(url));
  }
  EXPECT_EQ(parse_relay_url("https://relay.example/").error().display(), "URL scheme not supported: https");
}

}  // namespace
}  // namespace velmor_tunnel::dial
