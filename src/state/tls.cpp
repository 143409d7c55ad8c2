/*
 * Creates, stores and reloads the self-signed TLS identity. load_or_create_tls_identity reads the
 * identity file first, and parse_stored_tls_identity turns its JSON into the two PEM texts plus a
 * SHA-256 fingerprint of the certificate's DER bytes. Only when the read fails with not-found does
 * it make the folder, initialize OpenSSL and generate an EC P-256 key and certificate through the
 * set_* helpers. The result is then encoded as JSON and written by temp-and-replace. OpenSSL
 * objects are held by unique_ptr with their library free functions, and each generator failure
 * drains the OpenSSL error queue into its message.
 */
#include "state/tls.hpp"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <memory>

#include "platform/os_files.hpp"
#include "state/data_file.hpp"
#include "state/paths.hpp"
#include "state/pem.hpp"
#include "support/digest.hpp"
#include "support/json.hpp"
#include "support/json_record.hpp"
#include "support/text.hpp"

namespace nudgelet::state {

namespace json = support::json;
using support::Error;
using support::ErrorKind;
using support::fail;

void initialize_openssl() {
  // The two string flags make ERR_error_string_n in generator_error produce reason texts rather
  // than bare codes.
  OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                   nullptr);
}

namespace {

// Both encode_stored_tls_identity and parse_stored_tls_identity go through this field list, so
// renaming a key here changes the file format for writing and reading alike.
constexpr std::array identity_fields{
    json::field<&StoredTlsIdentity::certificate_pem>("certificate_pem"),
    json::field<&StoredTlsIdentity::private_key_pem>("private_key_pem"),
};
constexpr json::Record<StoredTlsIdentity> identity_record{"struct StoredTlsIdentity", identity_fields};
// set_names uses this text as both subject and issuer, which makes the certificate self-issued.
constexpr std::string_view common_name = "Nudgelet Companion self-signed certificate";
// add_alternative_names decides for each entry, on its own, whether it becomes an IP-address name
// or a DNS name.
constexpr std::array<std::string_view, 3> alternative_names = {"localhost", "nudgelet.local", "127.0.0.1"};
// RFC 5280: UTCTime for 1950..2049, GeneralizedTime otherwise.
constexpr const char* not_before_utc_time = "750101000000Z";
// The validity bounds are fixed, so every generated certificate carries the same period whatever
// the clock says.
constexpr const char* not_after_generalized_time = "40960101000000Z";

// Lets each alias below release its object with the matching OpenSSL free function when it leaves
// scope, on every early return included.
template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Freer<X509_NAME, X509_NAME_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Freer<ASN1_TIME, ASN1_TIME_free>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Freer<ASN1_INTEGER, ASN1_INTEGER_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Freer<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Freer<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

// The generator's failure with the reason OpenSSL queued for it.
Error generator_error(std::string_view step) {
  std::string message = "could not generate the TLS identity: " + std::string(step);
  // Only the oldest queued code is reported.
  if (unsigned long code = ERR_get_error(); code != 0) {
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    message += ": ";
    message += reason.data();
  }
  // Clearing drops any later entries, so they cannot attach to the message of a later failure.
  ERR_clear_error();
  return Error::other(std::move(message));
}

// Marks stored data that is wrong, as distinct from generator failures, which are kind Other.
Error invalid_data(std::string message) { return Error::custom(ErrorKind::InvalidData, std::move(message)); }

// Two-pass encoding: a call with a null output returns the length, and the second call writes into
// a buffer of exactly that size through the advancing cursor. A length of zero or less yields an
// empty string, which generate_tls_identity treats as failure.
template <class T, int (*Encode)(const T*, unsigned char**)>
std::string der_of(const T* object) {
  int length = Encode(object, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<std::size_t>(length), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(out.data());
  Encode(object, &cursor);
  return out;
}

int encode_certificate(const X509* x, unsigned char** out) { return i2d_X509(x, out); }
int encode_pkcs8(const PKCS8_PRIV_KEY_INFO* p8, unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8, out); }

// A text that reads as an IP address becomes an IP-address name, every other a DNS name.
support::Status add_alternative_names(X509* cert) {
  NamesPtr names(sk_GENERAL_NAME_new_null());
  if (!names) return fail(generator_error("subject alternative names"));
  for (std::string_view text : alternative_names) {
    std::string owned(text);
    GENERAL_NAME* name = GENERAL_NAME_new();
    if (!name) return fail(generator_error("subject alternative names"));
    // a2i_IPADDRESS returns null for text that is not an IP address, and the else branch clears
    // whatever it may have queued, so a later generator_error does not report it.
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(owned.c_str())) {
      // set0 hands ip to name. Once name is pushed, the stack owns it, and NamesPtr's
      // GENERAL_NAMES_free releases all pushed names on any return.
      GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    } else {
      ERR_clear_error();
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (!dns || ASN1_STRING_set(dns, owned.data(), static_cast<int>(owned.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(name);
        return fail(generator_error("subject alternative names"));
      }
      GENERAL_NAME_set0_value(name, GEN_DNS, dns);
    }
    if (sk_GENERAL_NAME_push(names.get(), name) <= 0) {
      GENERAL_NAME_free(name);
      return fail(generator_error("subject alternative names"));
    }
  }
  // The stack is encoded into a non-critical extension (flag 0), so freeing names afterwards does
  // not affect the certificate.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return fail(generator_error("subject alternative names"));
  return {};
}

// The first 20 bytes of SHA-256 over the certificate's subjectPublicKey (the uncompressed point),
// top bit cleared so the INTEGER is positive.
support::Status set_serial_from_public_key(X509* cert) {
  // For an EC key these are the raw public-key bytes, so the same key always yields the same
  // serial.
  const unsigned char* point = nullptr;
  int point_length = 0;
  if (X509_PUBKEY_get0_param(nullptr, &point, &point_length, nullptr, X509_get_X509_PUBKEY(cert)) != 1 ||
      point == nullptr || point_length <= 0)
    return fail(generator_error("public key"));
  support::Sha256 digest = support::sha256(std::span<const std::uint8_t>(point, static_cast<std::size_t>(point_length)));
  digest[0] &= 0x7f;
  // Only 20 bytes are used, the largest serial RFC 5280 allows. Example: a first digest byte of
  // 0xc3 becomes 0x43, giving a positive 20-byte INTEGER.
  BignumPtr value(BN_bin2bn(digest.data(), 20, nullptr));
  if (!value) return fail(generator_error("serial number"));
  IntegerPtr serial(BN_to_ASN1_INTEGER(value.get(), nullptr));
  if (!serial || X509_set_serialNumber(cert, serial.get()) != 1) return fail(generator_error("serial number"));
  return {};
}

support::Status set_validity(X509* cert) {
  // The set1 calls copy the times, so TimePtr frees these local objects on every path.
  TimePtr not_before(ASN1_TIME_new());
  TimePtr not_after(ASN1_TIME_new());
  if (!not_before || !not_after || ASN1_UTCTIME_set_string(not_before.get(), not_before_utc_time) != 1 ||
      ASN1_GENERALIZEDTIME_set_string(not_after.get(), not_after_generalized_time) != 1 ||
      X509_set1_notBefore(cert, not_before.get()) != 1 || X509_set1_notAfter(cert, not_after.get()) != 1)
    return fail(generator_error("validity"));
  return {};
}

support::Status set_names(X509* cert) {
  // The one name is added at the end (-1) and set as both subject and issuer, and the setters copy
  // it.
  NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert, name.get()) != 1 || X509_set_issuer_name(cert, name.get()) != 1)
    return fail(generator_error("names"));
  return {};
}

// Both the first read and the re-read after a lost race go through here with the same size cap.
support::Result<std::string> read_identity_file(platform::FileReader& files, const std::filesystem::path& path) {
  return files.read(path, tls_file_limit);
}

}  // namespace

// Order matters: X509_set_pubkey must come before set_serial_from_public_key, which reads the key
// back from the certificate. Every field and the extension must be set before X509_sign, because
// the signature covers them.
support::Result<StoredTlsIdentity> generate_tls_identity() {
  // Starts from an empty queue, so generator_error reports a reason from this generation only.
  ERR_clear_error();
  // OpenSSL's default generator draws its seed from the OS random source.
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(generator_error("key pair"));
  CertPtr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 || X509_set_pubkey(cert.get(), key.get()) != 1)
    return fail(generator_error("certificate"));
  if (auto s = set_serial_from_public_key(cert.get()); !s) return fail(s.error());
  if (auto s = set_names(cert.get()); !s) return fail(s.error());
  if (auto s = set_validity(cert.get()); !s) return fail(s.error());
  if (auto s = add_alternative_names(cert.get()); !s) return fail(s.error());
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(generator_error("signature"));

  std::string cert_der = der_of<X509, encode_certificate>(cert.get());
  // The private key is wrapped as PKCS#8 PrivateKeyInfo, matching the "PRIVATE KEY" PEM label.
  Pkcs8Ptr pkcs8(EVP_PKEY2PKCS8(key.get()));
  if (!pkcs8) return fail(generator_error("private key"));
  std::string key_der = der_of<PKCS8_PRIV_KEY_INFO, encode_pkcs8>(pkcs8.get());
  if (cert_der.empty() || key_der.empty()) return fail(generator_error("DER encoding"));
  return StoredTlsIdentity{encode_pem("CERTIFICATE", cert_der), encode_pem("PRIVATE KEY", key_der)};
}

// Only the first block counts. Its errors (no block, a body that is not Base64, mismatched labels)
// pass through unchanged.
support::Result<std::string> fingerprint_certificate_pem(std::string_view pem) {
  auto block = find_first_pem_block(pem);
  if (!block) return fail(block.error());
  // Example: a text whose first block is "PRIVATE KEY" fails here even if a certificate block
  // follows.
  if (block->label != "CERTIFICATE") return fail(invalid_data("TLS identity does not contain an X.509 certificate"));
  return support::hex_lower(support::sha256(block->bytes));
}

support::Result<std::string> encode_stored_tls_identity(const StoredTlsIdentity& stored) {
  json::Writer w(json::Writer::Style::Pretty);
  json::write_record(w, stored, identity_record);
  return std::move(w).text();
}

support::Result<TlsIdentity> parse_stored_tls_identity(std::string_view bytes) {
  // Every JSON failure, syntax or record, becomes InvalidData carrying the reader's display text.
  auto json_error = [](const json::ReadError& e) { return fail(invalid_data(e.display())); };
  auto root = json::parse(bytes, json::Trailing::Reject);
  if (!root) return json_error(root.error());
  auto read = json::read_stored_record(*root, identity_record);
  if (!read) return json_error(read.error());
  StoredTlsIdentity& stored = *read;
  // The key is only checked for being non-blank, not parsed. A key made only of CRLF fails here,
  // while the certificate is checked through its fingerprint.
  if (support::trim_white_space(stored.private_key_pem).empty())
    return fail(invalid_data("stored TLS private key is empty"));
  auto fingerprint = fingerprint_certificate_pem(stored.certificate_pem);
  if (!fingerprint) return fail(fingerprint.error());
  return TlsIdentity{std::move(stored.certificate_pem), std::move(stored.private_key_pem), std::move(*fingerprint)};
}

support::Result<TlsIdentity> load_or_create_tls_identity(platform::FileReader& files,
                                                         const std::filesystem::path& data_dir) {
  const std::filesystem::path path = data_dir / tls_file_name;

  auto bytes = read_identity_file(files, path);
  // A readable file is always parsed and its result returned, errors included, so a damaged file
  // never leads to generation.
  if (bytes) return parse_stored_tls_identity(*bytes);
  // Only not-found leads on to creation; any other read error, such as a denied permission, is
  // returned.
  if (!platform::is_not_found(bytes.error())) return fail(bytes.error());

  if (auto made = platform::create_private_dirs(path.parent_path()); !made) return fail(made.error());
  initialize_openssl();
  auto stored = generate_tls_identity();
  if (!stored) return fail(stored.error());
  // The fingerprint and encoding are computed before writing, so a failure in either leaves no
  // file behind.
  auto fingerprint = fingerprint_certificate_pem(stored->certificate_pem);
  if (!fingerprint) return fail(fingerprint.error());
  auto encoded = encode_stored_tls_identity(*stored);
  if (!encoded) return fail(encoded.error());

  if (auto written = write_temp_and_replace(path, *encoded, true); !written) {
    // Another caller may have created the file meanwhile: its identity is the one to use.
    std::error_code ec;
    auto found = std::filesystem::status(path, ec);
    // A status error or a still-missing file means no other caller won, so the original write
    // error is returned.
    if (ec || !std::filesystem::exists(found)) return fail(written.error());
    auto existing = read_identity_file(files, path);
    if (!existing) return fail(existing.error());
    // The file found there wins: its identity is returned and the one just generated is dropped.
    return parse_stored_tls_identity(*existing);
  }
  return TlsIdentity{std::move(stored->certificate_pem), std::move(stored->private_key_pem), std::move(*fingerprint)};
}

}  // namespace nudgelet::state
