/*
 * Turns the text of a listening address into an optional IP address, a port number and a form to
 * display. The text is split first, then the port is resolved, then the host, and the first
 * failure ends the work, so a bad port is reported before any host lookup is made.
 */
#include "internal/platform/http/listen_address.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/platform/http/wire.h"

namespace quorrel::platform::http {

namespace {

namespace net = boost::asio;

// Failed lookups carry `invalid_argument` too, so only the text tells the causes apart.
base::Error addressError(std::string_view detail) {
  std::string text = "listen tcp: ";
  text.append(detail);
  return base::Error(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

// "host:port" into its two parts; "[v6]:port" for IPv6 literals.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(addressError("address " + std::string(hostport) + ": " + std::string(why)));
  };
  // The last colon, since an IPv6 literal has colons of its own: in "[::1]:80" it is at 5, just
  // after the ']' at 4.
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t no_open_from = 0;
  std::size_t no_close_from = 0;
  if (hostport.starts_with('[')) {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // "[::1]:80:90" has a colon after the bracket but not the last one: too many colons. "[::1]80"
    // has '8' there: no port.
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  // The searches start past the brackets already accepted, so a second one is refused, in the port
  // too.
  if (hostport.find('[', no_open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', no_close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

base::Result<uint16_t> resolvePort(const std::string& port) {
  // "localhost:" is accepted as port 0, while "localhost" without the colon has already been
  // refused.
  if (port.empty()) return uint16_t{0};
  // Digits only: a signed "+80" goes to the service lookup instead.
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    const auto res = std::from_chars(port.data(), port.data() + port.size(), value);
    // Both tests are needed: on overflow `from_chars` leaves `value` at 0, which would pass the
    // range test.
    if (res.ec != std::errc() || value > 65535)
      return std::unexpected(addressError("address " + port + ": invalid port"));
    return static_cast<uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  // A name that isn't found can return 0 with `found` null, so both are checked.
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::unexpected(addressError("lookup tcp/" + port + ": unknown port"));
  }
  // `s_port` holds the port in network byte order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// A literal address as it is; a name through the resolver, its first IPv4
// address preferred.
base::Result<net::ip::address> resolveHost(const std::string& host) {
  boost::system::error_code ec;
  const net::ip::address literal = net::ip::make_address(host, ec);
  if (!ec) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, each address could be listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const std::string why = rc == EAI_NONAME ? "no such host" : base::LowerFirst(gai_strerror(rc));
    return std::unexpected(addressError("lookup " + host + ": " + why));
  }
  std::optional<net::ip::address> first;
  std::optional<net::ip::address> first_v4;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // For a list of IPv6 A, IPv4 B, IPv4 C, `first` is A and `first_v4` is B, and B is returned.
    if (ai->ai_family == AF_INET && !first_v4) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      net::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      first_v4 = net::ip::address_v4(bytes);
      if (!first) first = first_v4;
    } else if (ai->ai_family == AF_INET6 && !first) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      // The scope id names the interface of a link-local address, which is ambiguous without it.
      first = net::ip::address_v6(bytes, sin6->sin6_scope_id);
    }
  }
  // The addresses were copied out, so the list can go before either is returned.
  freeaddrinfo(list);
  if (first_v4) return *first_v4;
  if (first) return *first;
  return std::unexpected(addressError("lookup " + host + ": no such host"));
}

}  // namespace

std::string showEndpoint(const std::optional<net::ip::address>& ip, uint16_t port) {
  std::string out;
  if (ip && ip->is_v6()) {
    out.push_back('[');
    out.append(ip->to_string());
    out.push_back(']');
  } else if (ip) {
    out = ip->to_string();
  }
  out += ':';
  appendNumber(out, port);
  return out;
}

base::Result<ListenAddress> parseListenAddress(std::string_view address) {
  auto parts = splitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  auto port = resolvePort(parts->second);
  if (!port) return std::unexpected(port.error());
  ListenAddress out;
  out.port = *port;
  if (!parts->first.empty()) {
    auto ip = resolveHost(parts->first);
    if (!ip) return std::unexpected(ip.error());
    out.ip = *ip;
  }
  out.shown = showEndpoint(out.ip, out.port);
  return out;
}

}  // namespace quorrel::platform::http
