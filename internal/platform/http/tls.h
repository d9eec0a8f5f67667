#pragma once

#include <memory>
#include <string_view>

#include "internal/base/error.h"

namespace quorrel::platform::http {

// What a listener needs to speak TLS: a certificate chain and its private
// key, with the protocol versions, ciphers and ALPN that the server offers
// (TLS 1.2 and 1.3, the ciphers of the widely used "intermediate" profile,
// ALPN "http/1.1"). Immutable once loaded; share it.
class TlsContext;

// Reads a PEM certificate chain (the server's certificate first) and the
// PEM private key that matches it. Fails naming the file and OpenSSL's
// reason, never quoting the key.
[[nodiscard]] base::Result<std::shared_ptr<const TlsContext>> LoadTlsContext(std::string_view cert_file,
                                                                            std::string_view key_file);

}  // namespace quorrel::platform::http
