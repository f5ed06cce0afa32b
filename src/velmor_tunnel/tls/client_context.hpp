#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace boost::asio::ssl {
class context;
}

namespace velmor_tunnel::tls {

// The CA certificates (PEM) that TLS clients trust: the compiled-in public roots, unless a
// test has installed its own CA.
std::string trusted_roots_pem();

// Tests only: trust these PEM CA certificates instead of the compiled-in roots; an empty text
// restores the compiled-in roots. Not reachable from the command line.
void set_test_roots(std::string pem);

// The shared TLS client context: TLS 1.2 or later, the peer's chain verified against
// trusted_roots_pem(), no client certificate, no ALPN. Built once per set of roots.
std::shared_ptr<boost::asio::ssl::context> client_context();

// Per-connection set-up of an SSL handle before its handshake: SNI with the host (not for IP
// literals) and verification of the certificate's name or address against it. False when
// OpenSSL refuses the host.
bool prepare_client(SSL* ssl, std::string_view host);

}  // namespace velmor_tunnel::tls
