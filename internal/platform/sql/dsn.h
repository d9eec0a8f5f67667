#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace quorrel::platform::sql {

enum class TLSMode { kFalse, kTrue, kSkipVerify, kPreferred };

// A parsed data-source name:
//   [user[:password]@][net[(addr)]]/dbname[?param1=value1&paramN=valueN]
// The password is kept for connecting only and never appears in errors.
struct Config {
  std::string user{};
  std::string password{};
  std::string net = "tcp";   // "tcp" or "unix"
  std::string addr{};        // "host:port" for tcp, a socket path for unix
  std::string db_name{};
  bool parse_time = false;
  bool loc_utc = true;       // instants are read and sent in UTC, else local time
  std::optional<std::chrono::milliseconds> timeout{};        // connect
  std::optional<std::chrono::milliseconds> read_timeout{};
  std::optional<std::chrono::milliseconds> write_timeout{};
  std::string charset = "utf8mb4";
  std::string collation{};
  TLSMode tls = TLSMode::kFalse;
  // Any other name=value, set as a session variable on each new connection.
  std::vector<std::pair<std::string, std::string>> session_vars{};
};

// Parses a data-source name; fails with "invalid DSN: ..." texts.
[[nodiscard]] base::Result<Config> ParseDSN(std::string_view dsn);

// The "[user@]net(addr)/db" form of `cfg` for messages: never the password.
std::string Describe(const Config& cfg);

}  // namespace quorrel::platform::sql
