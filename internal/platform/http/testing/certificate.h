#pragma once

#include <string>

namespace quorrel::platform::http::testing {

// A certificate and its private key, as PEM files.
struct CertificateFiles {
  std::string cert_file;
  std::string key_file;
};

// Writes a self-signed P-256 certificate for the common name `name`, valid
// from a minute ago for an hour, and its key, as `dir`/NAME.crt and
// `dir`/NAME.key. Aborts the calling test's process when OpenSSL fails.
CertificateFiles WriteSelfSignedCertificate(const std::string& dir, const std::string& name);

// The common name of the certificate the peer of TLS connection `ssl` (an
// SSL*) presented; empty when none.
std::string PeerCommonName(void* ssl);

}  // namespace quorrel::platform::http::testing
