// The TLS settings from PEM text: chain and key rules with their exact error texts.

#include "service/tls_context.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include "service_fixture.hpp"

namespace nudgelet::service {
namespace {

using testing::test_identity;

std::string error_of(const std::string& cert, const std::string& key) {
  auto settings = build_tls_settings(cert, key);
  return settings ? std::string("ok") : settings.error().display();
}

// The key of the identity as a section with another label (same bytes).
std::string relabelled(const std::string& pem, const std::string& label) {
  std::string out = pem;
  for (const std::string marker : {"-----BEGIN ", "-----END "}) {
    auto at = out.find(marker + "PRIVATE KEY-----");
    out.replace(at, marker.size() + std::string("PRIVATE KEY-----").size(), marker + label + "-----");
  }
  return out;
}

TEST(TlsSettings, KeyAndCertificateRules) {
  const std::string cert = test_identity().certificate_pem;
  const std::string key = test_identity().private_key_pem;
  const std::string other_key = state::generate_tls_identity().value().private_key_pem;
  const std::string damaged = "-----BEGIN PRIVATE KEY-----\r\n@@not base64@@\r\n-----END PRIVATE KEY-----\r\n";
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"the identity as created", cert, key, "ok"},
      {"text around the sections is skipped", "junk\n" + cert + "trailer\n", "intro\r\n" + key, "ok"},
      {"other sections before the key are skipped", cert, cert + key, "ok"},
      {"no key section at all", cert, cert, "The private key file contained no keys"},
      {"an empty key text", cert, "", "The private key file contained no keys"},
      {"two keys", cert, key + key, "The private key file containsed multiple keys (it must only contain one)"},
      {"an EC key section counts as a key too", cert, key + relabelled(other_key, "EC PRIVATE KEY"),
       "The private key file containsed multiple keys (it must only contain one)"},
      {"a damaged section before any key", cert, damaged + key, "failed to parse PEM"},
      {"a damaged section after the key is ignored", cert, key + damaged, "ok"},
      {"a damaged certificate section", cert + "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n", key, "failed to parse certificate"},
      {"a key that does not match the certificate", cert, other_key, "key values mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.cert, c.key), c.expected);
  }
}

TEST(TlsSettings, VersionsAndProtocols) {
  auto settings = build_tls_settings(test_identity().certificate_pem, test_identity().private_key_pem).value();
  SSL_CTX* ctx = settings->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_NONE);
}

}  // namespace
}  // namespace nudgelet::service
