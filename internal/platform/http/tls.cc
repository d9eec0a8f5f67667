#include "internal/platform/http/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <string>

#include "internal/platform/http/tls_internal.h"

namespace quorrel::platform::http {

namespace {

// TLS 1.2 ciphers of the "intermediate" profile: forward secrecy and AEAD
// only. TLS 1.3 keeps OpenSSL's own suites, which are the same profile's.
constexpr const char* kCiphers12 =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// Sessions kept for resumption, and for how long.
constexpr long kSessionCacheSize = 10'000;
constexpr long kSessionSeconds = 3600;

constexpr unsigned char kHTTP11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};

// Picks http/1.1 when the client offers it; a client that offers only
// other protocols goes on without ALPN.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int len = in[i];
    if (i + 1 + len > inlen) break;
    if (len == sizeof kHTTP11 && std::memcmp(in + i + 1, kHTTP11, sizeof kHTTP11) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(len);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + len;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// OpenSSL's reason for the last failure, and the queue cleared.
std::string opensslReason() {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    if (reason.empty()) {
      const char* text = ERR_reason_error_string(code);
      reason = text != nullptr ? text : "unknown error";
    }
  }
  return reason.empty() ? "unknown error" : reason;
}

base::Error fileError(std::string_view what, std::string_view file) {
  return base::Error(std::make_error_code(std::errc::invalid_argument),
                     "tls: " + std::string(what) + " " + std::string(file) + ": " + opensslReason());
}

}  // namespace

base::Result<std::shared_ptr<const TlsContext>> LoadTlsContext(std::string_view cert_file,
                                                               std::string_view key_file) {
  auto tls = std::make_shared<TlsContext>();
  SSL_CTX* ctx = tls->ssl.native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // The client chooses among the strong ciphers, as the profile has it.
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_cipher_list(ctx, kCiphers12) != 1) {
    return std::unexpected(base::Internal("tls: setting the ciphers: " + opensslReason()));
  }
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, nullptr);
  // The DHE suites need groups: the RFC 7919 one that suits the key.
  SSL_CTX_set_dh_auto(ctx, 1);
  // Resumption from the server's own cache only: ticket keys would live as
  // long as the context, and a stolen one would open every session it
  // sealed. The cache is bounded, its entries expire.
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_sess_set_cache_size(ctx, kSessionCacheSize);
  SSL_CTX_set_timeout(ctx, kSessionSeconds);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  static constexpr unsigned char kSessionContext[] = "quorrel";
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  const std::string cert(cert_file);
  const std::string key(key_file);
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    return std::unexpected(fileError("reading the certificate chain", cert));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return std::unexpected(fileError("reading the private key", key));
  }
  if (SSL_CTX_check_private_key(ctx) != 1) {
    return std::unexpected(fileError("the private key does not match the certificate of", cert));
  }
  return std::shared_ptr<const TlsContext>(std::move(tls));
}

}  // namespace quorrel::platform::http
