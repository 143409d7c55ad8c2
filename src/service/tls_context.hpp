#pragma once
// The TLS server settings of the pinned HTTPS listener: TLS 1.3 and 1.2 with the TLS stack's
// default suites and groups, no client authentication, the certificate chain and the one private
// key from PEM text, and ALPN "h2" then "http/1.1".

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>

#include "support/error.hpp"

namespace nudgelet::service {

using TlsSettings = boost::asio::ssl::context;

// Builds the settings from the certificate PEM text (every CERTIFICATE section, in order) and the
// private-key PEM text (exactly one PRIVATE KEY, RSA PRIVATE KEY or EC PRIVATE KEY section).
support::Result<std::shared_ptr<TlsSettings>> build_tls_settings(const std::string& certificate_pem,
                                                                 const std::string& private_key_pem);

}  // namespace nudgelet::service
