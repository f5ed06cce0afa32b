#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace boost::asio::ssl {
class context;
}

namespace velmor_tunnel::tls {

// The shared TLS client context: TLS 1.2 or later, the peer's chain verified against the
// compiled-in public roots, no client certificate, no ALPN. Built once.
std::shared_ptr<boost::asio::ssl::context> client_context();

// The same context trusting these PEM CA certificates instead (a test's private CA).
std::shared_ptr<boost::asio::ssl::context> client_context(std::string_view roots_pem);

// Per-connection set-up of an SSL handle before its handshake: SNI with the host (not for IP
// literals) and verification of the certificate's name or address against it. False when
// OpenSSL refuses the host.
bool prepare_client(SSL* ssl, std::string_view host);

}  // namespace velmor_tunnel::tls
