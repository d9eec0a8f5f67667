#pragma once

#include <string>
#include <string_view>

namespace quorrel::server {

// The data-source name used when QUORREL_MYSQL_DSN is empty or unset: user
// root on the MySQL server at 127.0.0.1:3306, database quorrel, date columns
// read as instants. Its password is a configuration default that every
// deployment replaces by setting QUORREL_MYSQL_DSN; it is never logged.
inline constexpr std::string_view kDefaultMySQLDSN =
    "root:908172@tcp(127.0.0.1:3306)/quorrel?parseTime=true";
inline constexpr std::string_view kDefaultHTTPAddr = ":8080";

// The configuration, read from the environment; an empty variable counts as
// unset and gives the default.
std::string mysqlDSN();   // QUORREL_MYSQL_DSN
std::string httpAddr();   // QUORREL_HTTP_ADDR, "host:port"
std::string staticDir();  // QUORREL_STATIC_DIR; empty: no web application

}  // namespace quorrel::server
