/*
 * Translates between the text of a data-source name and a Config. ParseDSN cuts the text from its
 * separators: the last '/', then the last '@' before it, then the parentheses, and finally the
 * options, which applyOption decodes and stores one by one. Addresses are completed while parsing,
 * so a Config that comes out of it has its defaults filled in. FormatDSN goes the other way and
 * writes just the options that differ from a default Config. Errors may quote the input only where
 * a password cannot have landed, which the parser judges by whether an '@' was found.
 */
#include "internal/platform/sql/dsn.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "internal/base/duration.h"
#include "internal/base/percent.h"

namespace quorrel::platform::sql {

namespace {

constexpr std::string_view kDefaultTCPAddr = "127.0.0.1:3306";
constexpr std::string_view kDefaultPort = "3306";
constexpr std::string_view kDefaultSocket = "/run/mysqld/mysqld.sock";

// `what` reaches the message unchanged, so callers must keep the password out of it.
base::Error invalid(std::string_view what) {
  std::string text = "invalid DSN: ";
  text.append(what);
  return base::Error(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  out.append(s);
  out.push_back('"');
  return out;
}

base::Result<std::string> percentDecode(std::string_view s) {
  std::size_t bad = 0;
  auto out = base::PercentDecode(s, &bad);
  // `bad` is where the faulty escape starts, and three characters cover the '%' and its two
  // digits: "q%zz" is reported as "%zz". Near the end of the text substr simply returns fewer.
  if (!out) return std::unexpected(invalid("invalid URL escape " + quoted(s.substr(bad, 3))));
  return std::move(*out);
}

void percentEncode(std::string& out, std::string_view s) { base::AppendPercentEncoded(out, s); }

// The accepted characters leave out the backtick, so a name that passes can stand between
// backticks in SET SESSION as it is.
bool isIdentifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  for (const char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

// nullopt means "not a boolean", which differs from false: the tls option relies on it to go on to
// its other words.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

// A value that can stand unquoted in SET: a number or a word.
bool isBareWord(std::string_view v) {
  // An empty value would leave nothing after the '=' in SET.
  if (v.empty()) return false;
  for (const char c : v) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '.' || c == '-' || c == '+')) {
      return false;
    }
  }
  return true;
}

// 'text' with quotes inside only doubled, and no backslash, which some SQL
// modes treat as an escape.
bool isQuotedString(std::string_view v) {
  // The size check matters for a lone quote, which is both front and back: size() - 2 would wrap
  // around, the inner part would come out empty and the text would pass.
  if (v.size() < 2 || v.front() != '\'' || v.back() != '\'') return false;
  const std::string_view inner = v.substr(1, v.size() - 2);
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\') return false;
    // A quote inside must be the first of a pair, and the extra step skips its partner. In 'it''s'
    // the quotes at inner positions 2 and 3 are consumed together; 'a'b' fails because b follows
    // the quote.
    if (inner[i] == '\'') {
      if (i + 1 >= inner.size() || inner[i + 1] != '\'') return false;
      ++i;
    }
  }
  return true;
}

// `show` says whether the error may quote the address: not when the name has
// no '@', whose user part, password included, then landed in it.
base::Status normalizeTCPAddr(std::string& addr, bool show) {
  // Captures `addr` by reference, and every failure returns before `addr` is changed, so the
  // message shows what the user typed.
  const auto shown = [&] { return show ? " " + quoted(addr) : std::string(); };
  if (addr.empty()) {
    addr = kDefaultTCPAddr;
    return {};
  }
  std::string_view port;
  if (addr.front() == '[') {
    // "[::1]" closes at its last character and becomes "[::1]:3306". Otherwise a ':' has to follow
    // the bracket, so "[::1]x" is refused, and in "[::1]:3307" the port starts two places after
    // the bracket.
    const size_t close = addr.find(']');
    if (close == std::string::npos) return std::unexpected(invalid("invalid address" + shown()));
    if (close + 1 == addr.size()) {
      addr.append(":").append(kDefaultPort);
      return {};
    }
    if (addr[close + 1] != ':') return std::unexpected(invalid("invalid address" + shown()));
    port = std::string_view(addr).substr(close + 2);
  } else {
    // No colon means a host alone and one colon separates host and port. More are taken as an IPv6
    // address, so "::1:3307" becomes "[::1:3307]:3306", not port 3307.
    const size_t colon = addr.find(':');
    if (colon == std::string::npos) {
      addr.append(":").append(kDefaultPort);
      return {};
    }
    if (addr.find(':', colon + 1) != std::string::npos) {
      // A bare IPv6 address: it has no room for a port. A bracket inside
      // would end the brackets it gets here early.
      if (addr.find_first_of("[]") != std::string::npos) {
        return std::unexpected(invalid("invalid address" + shown()));
      }
      addr = "[" + addr + "]:" + std::string(kDefaultPort);
      return {};
    }
    port = std::string_view(addr).substr(colon + 1);
  }
  unsigned value = 0;
  // from_chars stops at the first character that is not a digit, so `end` must be compared as
  // well: "33x" reads as 33 but leaves the x. An empty port and one too large for unsigned come
  // back in `ec`.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (ec != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
    return std::unexpected(invalid("invalid port in address" + shown()));
  }
  return {};
}

// Only the value is percent-decoded; the name is compared as written. A repeated option overwrites
// the earlier one.
base::Status applyOption(Config& cfg, std::string_view name, std::string_view raw) {
  auto decoded = percentDecode(raw);
  if (!decoded) return std::unexpected(decoded.error());
  const std::string& value = *decoded;
  if (name == "parseTime") {
    const auto b = parseBool(value);
    if (!b) return std::unexpected(invalid("invalid bool value for parseTime: " + quoted(value)));
    cfg.parse_time = *b;
  } else if (name == "loc") {
    if (value == "UTC") {
      cfg.loc_utc = true;
    } else if (value == "Local") {
      cfg.loc_utc = false;
    } else {
      return std::unexpected(invalid("unknown time zone " + quoted(value) + ": use UTC or Local"));
    }
  } else if (name == "timeout" || name == "readTimeout" || name == "writeTimeout") {
    const auto d = base::ParseDuration(value);
    if (!d) {
      return std::unexpected(invalid("invalid duration " + quoted(value) + " for " + std::string(name)));
    }
    (name == "timeout" ? cfg.timeout : name == "readTimeout" ? cfg.read_timeout : cfg.write_timeout) = *d;
  } else if (name == "charset") {
    // Only the form is checked: any identifier passes, whether the server knows it or not.
    if (!isIdentifier(value)) return std::unexpected(invalid("invalid charset " + quoted(value)));
    cfg.charset = value;
  } else if (name == "collation") {
    if (!isIdentifier(value)) return std::unexpected(invalid("invalid collation " + quoted(value)));
    cfg.collation = value;
  } else if (name == "tls") {
    if (const auto b = parseBool(value)) {
      cfg.tls = *b ? TLSMode::kTrue : TLSMode::kFalse;
    } else if (value == "skip-verify") {
      cfg.tls = TLSMode::kSkipVerify;
    } else if (value == "preferred") {
      cfg.tls = TLSMode::kPreferred;
    } else {
      return std::unexpected(invalid("invalid value for tls: " + quoted(value)));
    }
  } else {
    // Any name not matched above ends up here, so a new option needs its own branch before this
    // one or it is stored as a session variable.
    if (!isIdentifier(name)) return std::unexpected(invalid("invalid option name " + quoted(name)));
    // The value is not echoed: a session variable may hold something private.
    if (!isBareWord(value) && !isQuotedString(value)) {
      return std::unexpected(invalid("invalid value for session variable " + quoted(name)));
    }
    // A repeated variable keeps its first position and takes the last value, so each name is set
    // once per connection.
    for (auto& [n, v] : cfg.session_vars) {
      if (n == name) {
        v = value;
        return {};
      }
    }
    cfg.session_vars.emplace_back(std::string(name), value);
  }
  return {};
}

void appendDuration(std::string& out, std::chrono::milliseconds d) {
  out.append(std::to_string(d.count())).append("ms");
}

}  // namespace

base::Result<Config> ParseDSN(std::string_view dsn) {
  Config cfg;
  if (dsn.empty()) {
    cfg.addr = kDefaultTCPAddr;
    return cfg;
  }
  // Searching from the end lets a socket path hold slashes, as in "unix(/run/my.sock)/q". The
  // price is that a '/' in an option value must be escaped, or the name is cut there.
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(invalid("missing the slash separating the database name"));
  }

  std::string_view head = dsn.substr(0, slash);
  // Without an '@', a user part typed there lands in the network or the
  // address, so errors do not quote them.
  const size_t at = head.rfind('@');
  const bool has_user_part = at != std::string_view::npos;
  if (has_user_part) {
    const std::string_view user_part = head.substr(0, at);
    const size_t colon = user_part.find(':');
    cfg.user = std::string(user_part.substr(0, colon));
    if (colon != std::string_view::npos) cfg.password = std::string(user_part.substr(colon + 1));
    head = head.substr(at + 1);
  }

  std::string_view net = head;
  if (const size_t open = head.find('('); open != std::string_view::npos) {
    // The address must end right before the chosen '/'. For "tcp(h)/q?x=a/b" the cut falls inside
    // the option and leaves "tcp(h)/q?x=a": a ')' further back points to an unescaped value, none
    // at all to an unclosed address.
    if (head.back() != ')') {
      if (head.substr(open + 1).find(')') != std::string_view::npos) {
        return std::unexpected(invalid("did you forget to escape a param value?"));
      }
      return std::unexpected(invalid("network address not terminated (missing closing brace)"));
    }
    net = head.substr(0, open);
    // Minus 2 drops both parentheses: "tcp(db)" has size 7 and `open` 3, which leaves the two
    // characters "db".
    cfg.addr = std::string(head.substr(open + 1, head.size() - open - 2));
  }
  // The same slip without parentheses: "u@/q?x=a/b" leaves "/q?x=a" as the network. Checked before
  // the comparison below, which would call it an unknown network.
  if (net.find_first_of(")/?=&") != std::string_view::npos) {
    return std::unexpected(invalid("did you forget to escape a param value?"));
  }
  if (net.empty() || net == "tcp") {
    cfg.net = "tcp";
    if (auto st = normalizeTCPAddr(cfg.addr, has_user_part); !st) return std::unexpected(st.error());
  } else if (net == "unix") {
    cfg.net = "unix";
    if (cfg.addr.empty()) cfg.addr = kDefaultSocket;
  } else {
    return std::unexpected(invalid(has_user_part ? "unknown network " + quoted(net) : "unknown network"));
  }

  std::string_view tail = dsn.substr(slash + 1);
  // Splitting comes before decoding, so an escaped "%3F" stays part of the database name.
  const size_t question = tail.find('?');
  auto db_name = percentDecode(tail.substr(0, question));
  if (!db_name) return std::unexpected(db_name.error());
  cfg.db_name = std::move(*db_name);
  if (question == std::string_view::npos) return cfg;

  std::string_view options = tail.substr(question + 1);
  while (!options.empty()) {
    const size_t amp = options.find('&');
    const std::string_view option = options.substr(0, amp);
    options = amp == std::string_view::npos ? std::string_view() : options.substr(amp + 1);
    // Empty options, as in "a=1&&b=2" or after a trailing '&', are skipped.
    if (option.empty()) continue;
    const size_t eq = option.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(invalid("option " + quoted(option) + " has no value"));
    }
    if (auto st = applyOption(cfg, option.substr(0, eq), option.substr(eq + 1)); !st) {
      return std::unexpected(st.error());
    }
  }
  return cfg;
}

std::string FormatDSN(const Config& cfg) {
  std::string out;
  // User and password are written without escapes because ParseDSN does not decode them. A
  // password without a user still needs the '@', as in ":pw@".
  if (!cfg.user.empty() || !cfg.password.empty()) {
    out.append(cfg.user);
    if (!cfg.password.empty()) out.append(":").append(cfg.password);
    out.push_back('@');
  }
  out.append(cfg.net).append("(").append(cfg.addr).append(")/");
  percentEncode(out, cfg.db_name);
  std::string options;
  auto add = [&](std::string_view name, std::string_view value) {
    options.append(options.empty() ? "?" : "&").append(name).append("=");
    // Values are encoded because a raw '/' or '&' would be read as a separator.
    percentEncode(options, value);
  };
  if (cfg.parse_time) add("parseTime", "true");
  if (!cfg.loc_utc) add("loc", "Local");
  const std::pair<std::string_view, const std::optional<std::chrono::milliseconds>*> timeouts[] = {
      {"timeout", &cfg.timeout}, {"readTimeout", &cfg.read_timeout}, {"writeTimeout", &cfg.write_timeout}};
  for (const auto& [name, value] : timeouts) {
    // `*value` is the optional and `**value` the duration. An unset time-out is left out, while a
    // set one of zero is written as "0ms", so the two stay distinct.
    if (!*value) continue;
    std::string d;
    appendDuration(d, **value);
    add(name, d);
  }
  if (cfg.charset != "utf8mb4") add("charset", cfg.charset);
  if (!cfg.collation.empty()) add("collation", cfg.collation);
  // Without a default case, compilers can warn when a new TLSMode is not handled here.
  switch (cfg.tls) {
    case TLSMode::kFalse:
      break;
    case TLSMode::kTrue:
      add("tls", "true");
      break;
    case TLSMode::kSkipVerify:
      add("tls", "skip-verify");
      break;
    case TLSMode::kPreferred:
      add("tls", "preferred");
      break;
  }
  // Written in stored order, since Config equality compares this vector element by element.
  for (const auto& [name, value] : cfg.session_vars) add(name, value);
  return out + options;
}

// The database name is not encoded here, so the result is for reading and may not parse back.
std::string Describe(const Config& cfg) {
  std::string out;
  if (!cfg.user.empty()) out.append(cfg.user).append("@");
  out.append(cfg.net).append("(").append(cfg.addr).append(")/").append(cfg.db_name);
  return out;
}

}  // namespace quorrel::platform::sql
