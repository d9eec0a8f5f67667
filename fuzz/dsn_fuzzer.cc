// Parses arbitrary data-source names. Errors never hold the password, and
// every name that parses formats back into a name that parses to the same
// configuration.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "internal/platform/sql/dsn.h"

namespace {

using quorrel::fuzz::Check;
using quorrel::fuzz::Printable;
namespace sql = quorrel::platform::sql;

// A password that no error text can assemble from its fixed words and the
// pieces of the name it quotes: it starts and ends with bytes those words
// never hold, so it can only appear by being copied whole.
constexpr std::string_view kSecret = "\x01pw-7f3a9c\x02";

// Where the parser finds the password in `dsn`: between the first ':' and
// the last '@' before the last '/'. Empty when there is none.
std::string_view passwordOf(std::string_view dsn, size_t& at) {
  const size_t slash = dsn.rfind('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view head = dsn.substr(0, slash);
  const size_t last_at = head.rfind('@');
  if (last_at == std::string_view::npos) return {};
  const size_t colon = head.substr(0, last_at).find(':');
  if (colon == std::string_view::npos) return {};
  at = colon + 1;
  return head.substr(colon + 1, last_at - colon - 1);
}

// `text` with every well-formed %XX escape decoded: whatever the parser
// decodes is a piece of this, since it splits only at delimiters that are
// neither '%' nor hex digits.
std::string decodeEscapes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    std::string decoded;
    if (text[i] == '%' && i + 2 < text.size() &&
        quorrel::fuzz::PercentDecode(text.substr(i, 3), decoded)) {
      out.append(decoded);
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool holdsSecret(std::string_view text) {
  return text.find(kSecret) != std::string_view::npos ||
         decodeEscapes(text).find(kSecret) != std::string::npos;
}

std::string describe(const sql::Config& cfg) { return Printable(sql::FormatDSN(cfg)); }

void checkRoundTrip(std::string_view dsn, const sql::Config& cfg) {
  const std::string formatted = sql::FormatDSN(cfg);
  const auto again = sql::ParseDSN(formatted);
  Check(again.has_value(), "formatted DSN does not parse",
        Printable(dsn) + " -> " + Printable(formatted) + "\n" + (again ? "" : again.error().text()));
  Check(*again == cfg, "formatted DSN parses to another configuration",
        Printable(dsn) + " -> " + Printable(formatted) + " -> " + describe(*again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view dsn = quorrel::fuzz::AsText(data, size);
  const auto parsed = sql::ParseDSN(dsn);
  if (const auto& cfg = parsed) {
    checkRoundTrip(dsn, *cfg);
  } else {
    Check(cfg.error().text().starts_with("invalid DSN: "), "error without the DSN prefix",
          cfg.error().text());
  }

  // The same name with the password replaced by one that is easy to spot.
  // What a password holds changes nothing else in the parse, so the name
  // fails or succeeds as it did.
  size_t at = 0;
  const std::string_view password = passwordOf(dsn, at);
  if (password.empty()) return 0;
  const std::string_view before = dsn.substr(0, at);
  const std::string_view after = dsn.substr(at + password.size());
  // The secret written elsewhere as well could be quoted from there.
  if (holdsSecret(before) || holdsSecret(after)) return 0;
  std::string secret_dsn(before);
  secret_dsn.append(kSecret).append(after);
  const auto cfg = sql::ParseDSN(secret_dsn);
  Check(cfg.has_value() == parsed.has_value(), "the password changed whether the DSN parses",
        Printable(dsn) + "\n" + Printable(secret_dsn));
  if (cfg) {
    Check(cfg->password == kSecret, "the password is not where it was written", Printable(secret_dsn));
    checkRoundTrip(secret_dsn, *cfg);
    Check(sql::Describe(*cfg).find(kSecret) == std::string::npos, "the password is in Describe",
          Printable(secret_dsn));
  } else {
    Check(cfg.error().text().find(kSecret) == std::string::npos, "the password is in an error",
          Printable(secret_dsn) + "\n" + Printable(cfg.error().text()));
  }
  return 0;
}
