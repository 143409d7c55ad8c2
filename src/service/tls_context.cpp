/*
 * Builds the server-side TLS context from certificate and key PEM text. Every CERTIFICATE block
 * becomes part of a chain, and exactly one private key is read under one of three PEM labels. An
 * SSL_CTX is then set up for TLS 1.2 to 1.3, without client certificates, with ticket-only
 * resumption and with ALPN that prefers h2 over http/1.1. Failures come back as support::Error,
 * carrying the TLS stack's newest reason text when it has one and a fixed text otherwise.
 */
#include "service/tls_context.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "state/pem.hpp"

namespace nudgelet::service {

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;

// The reason text of the TLS stack's latest error, clearing its error queue.
support::Error tls_stack_error(std::string_view fallback) {
  // ERR_get_error pops the oldest code first, so the loop keeps the newest in `last` and leaves
  // the queue empty.
  unsigned long code = 0;
  unsigned long last = 0;
  while ((code = ERR_get_error()) != 0) last = code;
  if (last != 0) {
    if (const char* reason = ERR_reason_error_string(last)) return support::Error::other(reason);
  }
  return support::Error::other(std::string(fallback));
}

enum class KeyKind { Pkcs8, Pkcs1, Sec1 };

// Only these three labels count as keys; the reader loop skips blocks with any other label, such
// as certificates in the same text.
std::optional<KeyKind> key_kind(std::string_view label) {
  if (label == "PRIVATE KEY") return KeyKind::Pkcs8;
  if (label == "RSA PRIVATE KEY") return KeyKind::Pkcs1;
  if (label == "EC PRIVATE KEY") return KeyKind::Sec1;
  return std::nullopt;
}

support::Result<std::vector<X509Ptr>> read_certificate_chain(const std::string& pem) {
  std::vector<X509Ptr> chain;
  state::PemReader reader(pem);
  // An empty inner value means the text could not be parsed, and that fails the whole chain. An
  // empty chain is not refused here; build_tls_settings checks for it after making the context.
  while (auto block = reader.next()) {
    if (!*block) return support::fail("failed to parse certificate");
    const state::PemBlock& section = **block;
    if (section.label != "CERTIFICATE") continue;
    const unsigned char* p = section.bytes.data();
    // d2i_X509 advances `p` past the bytes it decodes; the block's size is passed as the limit.
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(section.bytes.size())));
    if (!cert) return support::fail(tls_stack_error("invalid certificate encoding"));
    chain.push_back(std::move(cert));
  }
  return chain;
}

support::Result<KeyPtr> read_private_key(const std::string& pem) {
  state::PemReader reader(pem);
  std::optional<state::PemBlock> key;
  std::optional<KeyKind> kind;
  // Parse damage fails only before a key has been found; a second key block fails even when it
  // follows a good one.
  while (auto block = reader.next()) {
    if (!*block) {
      if (!key) return support::fail("failed to parse PEM");
      break;  // damage after a good key is ignored
    }
    const auto this_kind = key_kind((*block)->label);
    if (!this_kind) continue;
    if (key) return support::fail("The private key file containsed multiple keys (it must only contain one)");
    key = std::move(**block);
    kind = this_kind;
  }
  if (!key) return support::fail("The private key file contained no keys");

  const unsigned char* p = key->bytes.data();
  const long length = static_cast<long>(key->bytes.size());
  EVP_PKEY* raw = nullptr;
  // `kind` is assigned together with `key`, so it holds a value whenever `key` does.
  switch (*kind) {
    case KeyKind::Pkcs8: {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, length);
      if (info) {
        raw = EVP_PKCS82PKEY(info);
        PKCS8_PRIV_KEY_INFO_free(info);
      }
      break;
    }
    case KeyKind::Pkcs1:
      raw = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, length);
      break;
    case KeyKind::Sec1:
      raw = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, length);
      break;
  }
  if (!raw) return support::fail(tls_stack_error("invalid private key encoding"));
  return KeyPtr(raw);
}

// ALPN wire format: each name follows its length byte, 2 for "h2" and 8 for "http/1.1", in order
// of preference.
constexpr unsigned char server_protocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// Picks the first of our protocols that the client offers; a client that offers ALPN but none
// of ours is refused, as RFC 7301 asks.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  unsigned char* selected = nullptr;
  unsigned char selected_length = 0;
  // SSL_select_next_proto takes the first entry of our list that the client also lists. A client
  // offering "http/1.1, h2" therefore gets h2.
  const int rc = SSL_select_next_proto(&selected, &selected_length, server_protocols, sizeof server_protocols, in, inlen);
  if (rc != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_ALERT_FATAL;
  *out = selected;
  *outlen = selected_length;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

support::Result<std::shared_ptr<TlsSettings>> build_tls_settings(const std::string& certificate_pem,
                                                                 const std::string& private_key_pem) {
  // Clears the queue first so that tls_stack_error reports only errors raised while building these
  // settings.
  ERR_clear_error();
  auto chain = read_certificate_chain(certificate_pem);
  if (!chain) return support::fail(chain.error());
  auto key = read_private_key(private_key_pem);
  if (!key) return support::fail(key.error());

  // From here on, every early return frees the context through CtxPtr.
  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return support::fail(tls_stack_error("cannot create TLS settings"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return support::fail(tls_stack_error("cannot restrict the TLS versions"));
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // Resumption through session tickets only: the library's own store of sessions is one table
  // under one lock that every handshake on every loop would go through.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  // One TLS 1.3 ticket per handshake (the library's default is two): a phone resumes with one.
  SSL_CTX_set_num_tickets(ctx.get(), 1);

  if (chain->empty()) return support::fail("no certificate found in the certificate text");
  if (SSL_CTX_use_certificate(ctx.get(), chain->front().get()) != 1)
    return support::fail(tls_stack_error("certificate refused"));
  // The first certificate is the leaf. The rest are sent as the chain; add1 takes its own
  // reference, so the vector still frees its copies.
  for (std::size_t i = 1; i < chain->size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx.get(), (*chain)[i].get()) != 1)
      return support::fail(tls_stack_error("certificate chain refused"));
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), key->get()) != 1) return support::fail(tls_stack_error("private key refused"));
  // Makes sure the key pairs with the leaf certificate before the context is handed out.
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return support::fail(tls_stack_error("the private key does not match the certificate"));
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);

  try {
    // release() gives up CtxPtr's ownership, and the raw pointer goes to the TlsSettings
    // constructor.
    return std::make_shared<TlsSettings>(ctx.release());
  } catch (const std::exception& e) {
    return support::fail(e.what());
  }
}

}  // namespace nudgelet::service
