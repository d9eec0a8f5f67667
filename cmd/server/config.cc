#include "cmd/server/config.h"

#include <cstdlib>

namespace quorrel::server {

namespace {

std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

}  // namespace

std::string mysqlDSN() { return envOr("QUORREL_MYSQL_DSN", kDefaultMySQLDSN); }
std::string httpAddr() { return envOr("QUORREL_HTTP_ADDR", kDefaultHTTPAddr); }
std::string staticDir() { return envOr("QUORREL_STATIC_DIR", ""); }

}  // namespace quorrel::server
