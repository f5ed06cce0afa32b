#pragma once

#include <string_view>

namespace velmor_tunnel::tls {

// The PEM text of the public root CAs compiled into the program (for OpenSSL stores and for
// libcurl's CURLOPT_CAINFO_BLOB).
std::string_view root_bundle_pem() noexcept;

}  // namespace velmor_tunnel::tls
