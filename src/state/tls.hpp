#pragma once
// The self-signed TLS identity that phones pin by fingerprint: created once into
// "nudgelet.tls.json" (ECDSA P-256, fixed names and validity), read back unchanged afterwards.
// A damaged file is an error, never replaced.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_reader.hpp"
#include "support/error.hpp"

namespace nudgelet::state {

struct StoredTlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
  bool operator==(const StoredTlsIdentity&) const = default;
};

struct TlsIdentity {
  std::string certificate_pem;
  std::string private_key_pem;
  // 64 lower-case hex digits of SHA-256 over the certificate's DER bytes.
  std::string fingerprint;
  bool operator==(const TlsIdentity&) const = default;
};

// Reads the identity file of the data folder (through `files`), creating it first when it is not
// there.
support::Result<TlsIdentity> load_or_create_tls_identity(platform::FileReader& files,
                                                         const std::filesystem::path& data_dir);
// Reads the file's bytes, checks the key is not blank and computes the fingerprint.
support::Result<TlsIdentity> parse_stored_tls_identity(std::string_view bytes);
// SHA-256 of the first PEM block, which must be labelled CERTIFICATE.
support::Result<std::string> fingerprint_certificate_pem(std::string_view pem);
// The file's bytes (pretty JSON).
support::Result<std::string> encode_stored_tls_identity(const StoredTlsIdentity& stored);

// Initializes OpenSSL for the process (libssl, libcrypto and their error texts) without reading
// any OpenSSL configuration file (a static OpenSSL would look for one at a folder baked in at
// build time, which on Windows any user may create). The first call counts; later calls change
// nothing.
void initialize_openssl();

// A new key pair and self-signed certificate as PEM texts (no file involved).
support::Result<StoredTlsIdentity> generate_tls_identity();

}  // namespace nudgelet::state
