/*
 * Builds OpenSSL client contexts that verify peers against a PEM root set, and sets up each
 * connection's SNI and name or address check; the no-argument client_context shares one context
 * among all callers.
 */
#include "velmor_tunnel/tls/client_context.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "velmor_tunnel/tls/root_bundle.hpp"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace velmor_tunnel::tls {
namespace {

// Adds every certificate of a PEM bundle to the context's store (the bundle holds many).
void add_roots(ssl::context& ctx, std::string_view pem) {
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  // If no PEM block parses, nothing is added.
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) return;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    // Entries without a certificate are skipped; the store takes its own reference, so freeing the
    // list keeps the added roots.
    if (info->x509) X509_STORE_add_cert(store, info->x509);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

std::shared_ptr<ssl::context> build(std::string_view roots) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  add_roots(*ctx, roots);
  return ctx;
}

}  // namespace

std::shared_ptr<ssl::context> client_context() {
  // Built on the first call, with its initialisation serialised across threads by the language.
  static const std::shared_ptr<ssl::context> shared = build(root_bundle_pem());
  return shared;
}

std::shared_ptr<ssl::context> client_context(std::string_view roots_pem) { return build(roots_pem); }

bool prepare_client(SSL* ssl, std::string_view host_view) {
  std::string host(host_view);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    // Server names are host names only; an address is checked against the certificate's IPs.
    return X509_VERIFY_PARAM_set1_ip_asc(param, addr.to_string().c_str()) == 1;
  }
  // Rejects a wildcard covering only part of a label, e.g. "re*.example.com".
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

}  // namespace velmor_tunnel::tls
