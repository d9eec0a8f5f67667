/*
 * Makes throwaway TLS identities for tests and reads back which identity a peer presented, so a
 * test can match the name it wrote against the one seen on a connection.
 */
#include "internal/platform/http/testing/certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>

namespace quorrel::platform::http::testing {

namespace {

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "test certificate: %s failed\n", what);
  std::abort();
}

}  // namespace

CertificateFiles WriteSelfSignedCertificate(const std::string& dir, const std::string& name) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  require(key != nullptr, "making a key");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Offsets are seconds from now; the backdated start tolerates a verifier whose clock runs
  // slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  // Points into the certificate, so adding the entry edits `x` itself and nothing is freed
  // separately.
  X509_NAME* subject = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                             -1, 0);
  // Issuer equal to subject makes it self-issued; every field must be set before signing, which
  // covers them.
  X509_set_issuer_name(x, subject);
  require(X509_sign(x, key, EVP_sha256()) > 0, "signing");
  CertificateFiles out{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
  FILE* f = std::fopen(out.cert_file.c_str(), "w");
  require(f != nullptr && PEM_write_X509(f, x) == 1, "writing the certificate");
  std::fclose(f);
  f = std::fopen(out.key_file.c_str(), "w");
  // With no cipher the key is written unencrypted, so loading it needs no passphrase.
  require(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
          "writing the key");
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

std::string PeerCommonName(void* ssl) {
  X509* peer = SSL_get1_peer_certificate(static_cast<SSL*>(ssl));
  if (peer == nullptr) return {};
  // Stays empty when the subject has no common name; names over 255 bytes are cut.
  char name[256] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, name, sizeof name);
  X509_free(peer);
  return name;
}

}  // namespace quorrel::platform::http::testing
