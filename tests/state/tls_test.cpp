// The TLS identity: creation, the certificate's exact fields, PEM layout, file form and errors.
#include "state/tls.hpp"

#include <gtest/gtest.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "state/pem.hpp"
#include "state_fixture.hpp"
#include "support/digest.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"

namespace nudgelet::state {
namespace {

using testing_support::put;
using testing_support::slurp;

struct X509Freer {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFreer {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Freer> certificate_of(const std::string& pem) {
  auto block = find_first_pem_block(pem);
  EXPECT_TRUE(block);
  const unsigned char* p = block->bytes.data();
  return std::unique_ptr<X509, X509Freer>(d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size())));
}

std::unique_ptr<EVP_PKEY, KeyFreer> key_of(const std::string& pem) {
  auto block = find_first_pem_block(pem);
  EXPECT_TRUE(block);
  EXPECT_EQ(block->label, "PRIVATE KEY");
  const unsigned char* p = block->bytes.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(block->bytes.size()));
  EXPECT_NE(p8, nullptr);
  EVP_PKEY* key = p8 ? EVP_PKCS82PKEY(p8) : nullptr;
  PKCS8_PRIV_KEY_INFO_free(p8);
  return std::unique_ptr<EVP_PKEY, KeyFreer>(key);
}

std::string asn1_text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

class TlsIdentityFile : public testing_support::StateTest {};

TEST_F(TlsIdentityFile, CreatedOnceThenReadBackUnchanged) {
  auto created = load_or_create_tls_identity(files_, data_dir());
  ASSERT_TRUE(created) << created.error().display();
  ASSERT_TRUE(fs::exists(tls_file()));
  auto again = load_or_create_tls_identity(files_, data_dir());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *created);
  auto parsed = parse_stored_tls_identity(slurp(tls_file()));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, *created);
  auto block = find_first_pem_block(created->certificate_pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(created->fingerprint, support::hex_lower(support::sha256(block->bytes)));
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"nudgelet.tls.json"});

  // The file: pretty JSON of two members, line breaks inside the PEM texts escaped.
  std::string file = slurp(tls_file());
  std::string expected = "{\n  \"certificate_pem\": " + support::json::quote(created->certificate_pem) +
                         ",\n  \"private_key_pem\": " + support::json::quote(created->private_key_pem) + "\n}";
  EXPECT_EQ(file, expected);
  EXPECT_NE(file.find("-----\\r\\n"), std::string::npos);
}

TEST_F(TlsIdentityFile, PemTextsUseCrlfAndFullBase64Lines) {
  auto stored = generate_tls_identity();
  ASSERT_TRUE(stored) << stored.error().display();
  for (const std::string& pem : {stored->certificate_pem, stored->private_key_pem}) {
    ASSERT_TRUE(pem.ends_with("\r\n"));
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < pem.size();) {
      std::size_t end = pem.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      lines.push_back(pem.substr(start, end - start));
      start = end + 2;
    }
    EXPECT_EQ(pem.find('\n'), pem.find("\r\n") + 1);
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t i = 1; i + 2 < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 64u) << i;
    EXPECT_LE(lines[lines.size() - 2].size(), 64u);
    EXPECT_GT(lines[lines.size() - 2].size(), 0u);
  }
  EXPECT_TRUE(stored->certificate_pem.starts_with("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_TRUE(stored->certificate_pem.ends_with("-----END CERTIFICATE-----\r\n"));
  EXPECT_TRUE(stored->private_key_pem.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(stored->private_key_pem.ends_with("-----END PRIVATE KEY-----\r\n"));
}

// Every field of the created certificate, read back by OpenSSL's own parser.
TEST(TlsCertificate, HasExactlyTheSpecifiedFields) {
  auto stored = generate_tls_identity();
  ASSERT_TRUE(stored);
  auto cert = certificate_of(stored->certificate_pem);
  ASSERT_TRUE(cert);
  auto key = key_of(stored->private_key_pem);
  ASSERT_TRUE(key);

  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  // Key: P-256, matching the private key; self-signed with ecdsa-with-SHA256.
  EVP_PKEY* public_key = X509_get0_pubkey(cert.get());
  ASSERT_NE(public_key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_EC);
  char curve[64] = {};
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(public_key, "group", curve, sizeof curve, nullptr), 1);
  EXPECT_STREQ(curve, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), public_key), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  // Serial: the first 20 bytes of SHA-256 over the uncompressed point, top bit cleared.
  const unsigned char* point = nullptr;
  int point_length = 0;
  ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, &point, &point_length, nullptr, X509_get_X509_PUBKEY(cert.get())), 1);
  ASSERT_EQ(point_length, 65);
  EXPECT_EQ(point[0], 0x04);
  support::Sha256 digest = support::sha256(std::span<const std::uint8_t>(point, 65));
  digest[0] &= 0x7f;
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  std::vector<unsigned char> serial_bytes(20);
  ASSERT_EQ(BN_bn2binpad(serial, serial_bytes.data(), 20), 20);
  BN_free(serial);
  EXPECT_EQ(serial_bytes, std::vector<unsigned char>(digest.begin(), digest.begin() + 20));

  // Validity: UTCTime 1975-01-01, GeneralizedTime 4096-01-01.
  const ASN1_TIME* not_before = X509_get0_notBefore(cert.get());
  const ASN1_TIME* not_after = X509_get0_notAfter(cert.get());
  EXPECT_EQ(ASN1_STRING_type(not_before), V_ASN1_UTCTIME);
  EXPECT_EQ(asn1_text(not_before), "750101000000Z");
  EXPECT_EQ(ASN1_STRING_type(not_after), V_ASN1_GENERALIZEDTIME);
  EXPECT_EQ(asn1_text(not_after), "40960101000000Z");

  // Subject and issuer: the same single common name.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert.get())), 0);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);

  // Extensions: only the alternative names, not critical, in order.
  ASSERT_EQ(X509_get_ext_count(cert.get()), 1);
  X509_EXTENSION* ext = X509_get_ext(cert.get(), 0);
  EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(ext)), NID_subject_alt_name);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 0);
  auto* names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(ext));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 3);
  int type = 0;
  auto* first = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(asn1_text(first), "localhost");
  auto* second = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 1), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(asn1_text(second), "nudgelet.local");
  auto* third = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 2), &type));
  EXPECT_EQ(type, GEN_IPADD);
  EXPECT_EQ(asn1_text(third), std::string("\x7f\x00\x00\x01", 4));
  GENERAL_NAMES_free(names);
  for (int nid : {NID_basic_constraints, NID_key_usage, NID_ext_key_usage, NID_subject_key_identifier,
                  NID_authority_key_identifier, NID_name_constraints, NID_crl_distribution_points})
    EXPECT_LT(X509_get_ext_by_NID(cert.get(), nid, -1), 0) << nid;

  // Each identity has its own key.
  auto other = generate_tls_identity();
  ASSERT_TRUE(other);
  EXPECT_NE(other->private_key_pem, stored->private_key_pem);
}

TEST(TlsIdentityParse, ErrorsOfTheStoredFile) {
  auto stored = generate_tls_identity();
  ASSERT_TRUE(stored);
  const std::string cert = support::json::quote(stored->certificate_pem);
  const std::string key = support::json::quote(stored->private_key_pem);
  struct Case {
    const char* name;
    std::string file;
    std::string error_part;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"object", "{\"certificate_pem\": " + cert + ", \"private_key_pem\": " + key + "}", ""},
      {"keys in other order with an unknown one",
       "{\"private_key_pem\": " + key + ", \"note\": [1], \"certificate_pem\": " + cert + "}", ""},
      {"array of two", "[" + cert + ", " + key + "]", ""},
      {"white space around", "\n {\"certificate_pem\": " + cert + ", \"private_key_pem\": " + key + "}\r\n", ""},
      {"key missing", "{\"certificate_pem\": " + cert + "}", "missing field `private_key_pem`"},
      {"key twice", "{\"certificate_pem\": " + cert + ", \"private_key_pem\": " + key + ", \"private_key_pem\": " + key + "}",
       "duplicate field"},
      {"empty file", "", "line"},
      {"array of one", "[" + cert + "]", "struct StoredTlsIdentity with 2 elements"},
      {"array of three", "[" + cert + ", " + key + ", " + key + "]", "invalid length 3"},
      {"number", "7", "struct StoredTlsIdentity"},
      {"null key", "{\"certificate_pem\": " + cert + ", \"private_key_pem\": null}", "private_key_pem"},
      {"text after", "{\"certificate_pem\": " + cert + ", \"private_key_pem\": " + key + "} {}", "line"},
      {"blank key", "{\"certificate_pem\": " + cert + ", \"private_key_pem\": \"  \\r\\n\\t \"}",
       "stored TLS private key is empty"},
      {"key block first", "[" + key + ", " + key + "]", "TLS identity does not contain an X.509 certificate"},
      {"no PEM block", "[\"certificate\", " + key + "]", "no PEM block"},
      {"labels differ", "[\"-----BEGIN CERTIFICATE-----\\nAAAA\\n-----END KEY-----\\n\", " + key + "]", "does not match"},
      {"body not Base64", "[\"-----BEGIN CERTIFICATE-----\\nA*AA\\n-----END CERTIFICATE-----\\n\", " + key + "]",
       "Base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = parse_stored_tls_identity(c.file);
    if (c.error_part.empty()) {
      ASSERT_TRUE(identity) << identity.error().display();
      EXPECT_EQ(identity->certificate_pem, stored->certificate_pem);
      EXPECT_EQ(identity->private_key_pem, stored->private_key_pem);
    } else {
      ASSERT_FALSE(identity);
      EXPECT_NE(identity.error().display().find(c.error_part), std::string::npos) << identity.error().display();
    }
  }
  auto blank = parse_stored_tls_identity("[" + cert + ", \" \"]");
  EXPECT_EQ(blank.error().display(), "stored TLS private key is empty");
  EXPECT_EQ(blank.error().kind(), support::ErrorKind::InvalidData);
  auto not_cert = fingerprint_certificate_pem(stored->private_key_pem);
  EXPECT_EQ(not_cert.error().display(), "TLS identity does not contain an X.509 certificate");
  EXPECT_EQ(not_cert.error().kind(), support::ErrorKind::InvalidData);
}

TEST(TlsFingerprint, IsTheHashOfTheFirstBlockOnly) {
  auto stored = generate_tls_identity();
  ASSERT_TRUE(stored);
  auto plain = fingerprint_certificate_pem(stored->certificate_pem);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 64u);
  EXPECT_EQ(fingerprint_certificate_pem("subject=whatever\nnotes -----BEGIN x\n" + stored->certificate_pem +
                                        stored->private_key_pem),
            *plain);
  // The bytes are not parsed as a certificate.
  EXPECT_EQ(fingerprint_certificate_pem("-----BEGIN CERTIFICATE-----\nYWJj\n-----END CERTIFICATE-----\n"),
            support::sha256_hex("abc"));
}

TEST_F(TlsIdentityFile, DamagedFileIsAnErrorAndStaysAsItIs) {
  for (std::string content : {std::string(), std::string("{\"certificate_pem\": \"x\"}"), std::string("\xff")}) {
    put(tls_file(), content);
    auto identity = load_or_create_tls_identity(files_, data_dir());
    ASSERT_FALSE(identity);
    EXPECT_EQ(slurp(tls_file()), content);
  }
  fs::remove(tls_file());
  fs::create_directories(tls_file());  // a folder at the path: a read failure that is returned
  EXPECT_FALSE(load_or_create_tls_identity(files_, data_dir()));
}

TEST_F(TlsIdentityFile, FailedCreationLeavesNothingBehind) {
  support::ScopedRandomSource broken([](std::span<std::byte>) -> support::Status { return support::fail("no randomness"); });
  auto identity = load_or_create_tls_identity(files_, data_dir());
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().display(), "no randomness");
  EXPECT_TRUE(names_in(data_dir()).empty());
}

// A file that appears while this call creates its own wins over the failed write.
TEST_F(TlsIdentityFile, FileCreatedMeanwhileIsTheOneReturned) {
  auto theirs = generate_tls_identity();
  ASSERT_TRUE(theirs);
  const std::string their_file = *encode_stored_tls_identity(*theirs);
  const fs::path target = tls_file();
  support::ScopedRandomSource racing([&](std::span<std::byte>) -> support::Status {
    put(target, their_file);
    return support::fail("interrupted");
  });
  auto identity = load_or_create_tls_identity(files_, data_dir());
  ASSERT_TRUE(identity) << identity.error().display();
  EXPECT_EQ(identity->certificate_pem, theirs->certificate_pem);
  EXPECT_EQ(identity->fingerprint, *fingerprint_certificate_pem(theirs->certificate_pem));
}

}  // namespace
}  // namespace nudgelet::state
