#pragma once

// Private to platform/http: the address the server listens on.

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace quorrel::platform::http {

// A parsed and resolved listening address.
struct ListenAddress {
  std::optional<boost::asio::ip::address> ip;  // empty: every interface
  uint16_t port = 0;
  std::string shown;  // how errors name the address: ":8080", "127.0.0.1:8080"
};

// Parses "host:port" ("[v6]:port" for IPv6 literals). An empty host means
// every interface; a name is resolved, its first IPv4 address preferred; the
// port may be a number or a service name. Errors read like "listen tcp:
// address foo: missing port in address".
base::Result<ListenAddress> parseListenAddress(std::string_view address);

// "ip:port", "[ip6]:port", or ":port" without an address.
std::string showEndpoint(const std::optional<boost::asio::ip::address>& ip, uint16_t port);

}  // namespace quorrel::platform::http
