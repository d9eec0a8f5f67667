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
  std::string net = "tcp";  // "tcp" or "unix"
  std::string addr{};       // "host:port" for tcp, a socket path for unix
  std::string db_name{};
  bool parse_time = false;
  bool loc_utc = true;                                 // instants are read and sent in UTC, else local time
  std::optional<std::chrono::milliseconds> timeout{};  // connect
  std::optional<std::chrono::milliseconds> read_timeout{};
  std::optional<std::chrono::milliseconds> write_timeout{};
  std::string charset = "utf8mb4";
  std::string collation{};
  TLSMode tls = TLSMode::kFalse;
  // Any other name=value, set as a session variable on each new connection.
  std::vector<std::pair<std::string, std::string>> session_vars{};

  friend bool operator==(const Config&, const Config&) = default;
};

// Parses a data-source name. An empty text gives the defaults.
//
//   - The last '/' separates the database name from what precedes it; a
//     non-empty text without '/' fails with "invalid DSN: missing the slash
//     separating the database name".
//   - Before it, the last '@' ends the user part; its first ':' separates user
//     and password, both taken as written.
//   - Then the network ("tcp" when empty, or "unix"), optionally with its
//     address in parentheses that must close right before the '/' ("invalid
//     DSN: network address not terminated (missing closing brace)", or "invalid
//     DSN: did you forget to escape a param value?" when a ')' stands
//     elsewhere). A tcp address defaults to 127.0.0.1:3306 and gets port 3306
//     when it names none.
//   - After the '/', the first '?' ends the database name; the rest is
//     name=value options joined by '&'. The database name and the values are
//     percent-decoded.
//
// Options: parseTime (bool), loc (UTC or Local), timeout, readTimeout and
// writeTimeout (durations such as "5s", "500ms", "1m30s"), charset, collation,
// tls (bool, skip-verify or preferred). Booleans are 1/true/TRUE/True and
// 0/false/FALSE/False. Any other name must be an identifier and becomes a
// session variable set on every new connection; its value must be a number, a
// bare word (ON, OFF, ...) or a single-quoted string without backslashes, so
// that it can stand in "SET SESSION `name` = value" as written.
// Every failure reads "invalid DSN: ..." and never holds the password.
[[nodiscard]] base::Result<Config> ParseDSN(std::string_view dsn);

// The data-source name that ParseDSN reads back into `cfg`, password included:
// for building a variant of a parsed name, never for messages.
std::string FormatDSN(const Config& cfg);

// The "[user@]net(addr)/db" form of `cfg` for messages: never the password.
std::string Describe(const Config& cfg);

}  // namespace quorrel::platform::sql
