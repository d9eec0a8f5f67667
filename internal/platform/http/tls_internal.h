#pragma once

// Private to platform/http: the OpenSSL context behind a TlsContext.

#include <boost/asio/ssl.hpp>

#include "internal/platform/http/tls.h"

namespace quorrel::platform::http {

class TlsContext {
 public:
  TlsContext() : ssl(boost::asio::ssl::context::tls_server) {}
  // Connections only read it; OpenSSL's context is safe to share then.
  mutable boost::asio::ssl::context ssl;
};

}  // namespace quorrel::platform::http
