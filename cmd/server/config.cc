/*
 * Turns environment variables into typed settings: small helpers fetch the text of a variable,
 * parse it and check its range, and the public functions combine them into single values or
 * structs. An unset variable leads to a default, while malformed text leads to an error the caller
 * must test before using the result. Rules that tie variables together, such as a grace against
 * its time-out, are checked in the function that reads both. No state is kept between calls, so
 * they may come in any order, but none may run while another thread changes the environment.
 */
#include "cmd/server/config.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <cstdint>
#include <cstdlib>
#include <sys/resource.h>

#include "internal/base/ascii.h"
#include "internal/base/duration.h"
#include "internal/platform/host/available_cpus.h"
#include "internal/platform/host/time_slice.h"
#include "internal/platform/http/server.h"

namespace quorrel::server {

namespace {

// Returns a copy, because the pointer from getenv may stop being valid once the environment is
// changed.
std::string envOr(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::string(fallback);
  return value;
}

// The message quotes the value exactly as passed, so it reaches wherever the error is reported.
base::Error invalidSetting(std::string_view name, std::string_view value, std::string_view want) {
  return base::Error(std::make_error_code(std::errc::invalid_argument),
                     "invalid " + std::string(name) + " \"" + std::string(value) + "\": " + std::string(want));
}

// There are three outcomes: an error for bad text, nullopt when unset, and otherwise the duration.
// Callers therefore test twice, first the Result and then the optional in it, before `**d` gives
// the time. Zero is refused with the same message as unparsable text unless `zero_allowed`.
base::Result<std::optional<std::chrono::milliseconds>> durationSetting(const char* name, bool zero_allowed) {
  const std::string value = envOr(name, "");
  if (value.empty()) return std::nullopt;
  const auto d = base::ParseDuration(value);
  if (!d || (d->count() == 0 && !zero_allowed)) {
    return std::unexpected(invalidSetting(name, value, "want a duration such as 20s"));
  }
  return d;
}

// Sets each field whose setting is set to its duration (above zero); the
// others keep their defaults.
base::Status durationSettings(std::initializer_list<std::pair<const char*, std::chrono::milliseconds*>> settings) {
  // Fields are written as the loop goes, so a failure on the third setting leaves the first two
  // already changed. Callers must drop the struct on error, as those here do.
  for (const auto& [name, field] : settings) {
    auto d = durationSetting(name, false);
    if (!d) return std::unexpected(d.error());
    if (*d) *field = **d;
  }
  return base::OK();
}

// An on/off setting: 1, true or on, 0, false or off, in any letter case;
// `fallback` when unset.
base::Result<bool> switchSetting(const char* name, bool fallback) {
  // Only the comparison uses the lower-case copy; the error below reads the variable again to
  // quote it in its original letter case.
  const std::string value = base::LowerCopy(envOr(name, ""));
  if (value.empty()) return fallback;
  if (value == "1" || value == "true" || value == "on") return true;
  if (value == "0" || value == "false" || value == "off") return false;
  return std::unexpected(invalidSetting(name, envOr(name, ""), "want 1, true, on, 0, false or off"));
}

// The descriptors this process may open, once raised to the hard limit.
std::size_t descriptorLimit() {
  // Reads the hard limit without raising the soft one. When the call fails or the limit is
  // infinite, 1048576 stands in, so that callers have a finite number to divide.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max == RLIM_INFINITY) return 1 << 20;
  return static_cast<std::size_t>(limit.rlim_max);
}

// A whole number from 1 to `max`; `fallback` when unset.
base::Result<std::size_t> countSetting(const char* name, std::size_t max, std::size_t fallback) {
  // The fallback is returned without a check against `max`; the range binds only what the
  // environment gives.
  const std::string text = envOr(name, "");
  if (text.empty()) return fallback;
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is not a digit, so the end test is what refuses
  // "8x" or "8 ". A number too large for size_t shows in `ec`, and a minus sign or leading space
  // fails there too.
  if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > max) {
    return std::unexpected(invalidSetting(name, text, "want a whole number from 1 to " + std::to_string(max)));
  }
  return n;
}

}  // namespace

// These three cannot fail: the text is passed on unchecked, and a malformed address or path shows
// only where it is used.
std::string mysqlDSN() { return envOr("QUORREL_MYSQL_DSN", kDefaultMySQLDSN); }
std::string httpAddr() { return envOr("QUORREL_HTTP_ADDR", kDefaultHTTPAddr); }
std::string staticDir() { return envOr("QUORREL_STATIC_DIR", ""); }

base::Result<std::chrono::seconds> trashRetention() {
  auto d = durationSetting("QUORREL_TRASH_RETENTION", true);
  if (!d) return std::unexpected(d.error());
  if (!*d) return kDefaultTrashRetention;
  // Rounding up matters near zero: 1500 ms becomes 2 s, and 1 ms becomes 1 s, where rounding down
  // would give 0 and turn the trash off.
  return std::chrono::ceil<std::chrono::seconds>(**d);
}

base::Result<std::chrono::nanoseconds> timeSlice() {
  const char* name = "QUORREL_SCHED_SLICE";
  const std::string value = envOr(name, "");
  if (value.empty()) return kDefaultTimeSlice;
  // Parsed in nanoseconds because durationSetting works in milliseconds, which cannot hold a slice
  // such as 100us.
  const auto d = base::ParseDurationNanos(value);
  // Zero skips the range test, and both bounds are themselves allowed. The message spells the
  // bounds out as text, so it has to change along with the constants.
  if (!d || (d->count() != 0 && (*d < platform::host::kMinTimeSlice || *d > platform::host::kMaxTimeSlice))) {
    return std::unexpected(invalidSetting(name, value, "want 0, or a duration from 100us to 100ms"));
  }
  return *d;
}

base::Result<Operations> operations() {
  Operations out;
  out.admin_addr = envOr("QUORREL_ADMIN_ADDR", "");
  auto timeout = durationSetting("QUORREL_SHUTDOWN_TIMEOUT", false);
  if (!timeout) return std::unexpected(timeout.error());
  auto grace = durationSetting("QUORREL_SHUTDOWN_GRACE", true);
  if (!grace) return std::unexpected(grace.error());
  out.shutdown_timeout = *timeout;
  // A grace needs a time-out to be part of, so even "0" is refused without one. A grace equal to
  // the time-out passes.
  if (*grace && (!*timeout || **grace > **timeout)) {
    return std::unexpected(invalidSetting("QUORREL_SHUTDOWN_GRACE", envOr("QUORREL_SHUTDOWN_GRACE", ""),
                                          "want a duration no longer than QUORREL_SHUTDOWN_TIMEOUT"));
  }
  // With a time-out of 20 s and no grace set, the grace is 10 s. Without a time-out it keeps its
  // initial 0.
  if (*timeout) out.shutdown_grace = *grace ? **grace : **timeout / 2;
  auto log = switchSetting("QUORREL_ACCESS_LOG", false);
  if (!log) return std::unexpected(log.error());
  out.access_log = *log;
  return out;
}

namespace {

// A number of bytes, whole or of KiB, MiB or GiB with that suffix; `zero`
// says whether 0 is allowed.
base::Result<std::size_t> sizeSetting(const char* name, std::size_t fallback, bool zero, std::string_view example) {
  const std::string text = envOr(name, "");
  if (text.empty()) return fallback;
  std::size_t n = 0;
  // For "256MiB", `n` becomes 256 and `unit` the rest, "MiB". Text that does not start with a
  // digit leaves `end` at the start, so the whole text counts as the unit.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  const std::string_view unit(end, static_cast<std::size_t>(text.data() + text.size() - end));
  // Zero marks an unknown unit. Suffixes must match exactly, so "mib", "MB" and " MiB" with a
  // space are all refused.
  std::size_t scale = 0;
  if (unit.empty()) scale = 1;
  else if (unit == "KiB") scale = std::size_t{1} << 10;
  else if (unit == "MiB") scale = std::size_t{1} << 20;
  else if (unit == "GiB") scale = std::size_t{1} << 30;
  // The order of the tests matters: `scale == 0` has to come before the division by it. The last
  // test keeps the product below from wrapping: with a 64-bit size_t, 17179869183GiB still fits
  // and one more does not.
  if (ec != std::errc() || scale == 0 || (n == 0 && !zero) || n > SIZE_MAX / scale) {
    return std::unexpected(base::Internal("invalid " + std::string(name) + " \"" + text +
                                          "\": want a number of bytes, or of KiB, MiB or GiB, such as " +
                                          std::string(example)));
  }
  return n * scale;
}

}  // namespace

base::Result<std::size_t> bodyBudget() {
  return sizeSetting("QUORREL_BODY_BUDGET", platform::http::kDefaultBodyBudget, false, "256MiB");
}

base::Result<std::size_t> headBudget() {
  return sizeSetting("QUORREL_HEAD_BUDGET", platform::http::kDefaultHeadBudget, false, "64MiB");
}

base::Result<platform::http::Timeouts> connectionTimeouts() {
  platform::http::Timeouts out;
  // The struct's own initial values are the defaults, since durationSettings writes through these
  // pointers only for variables that are set.
  if (auto st = durationSettings({{"QUORREL_HEAD_TIMEOUT", &out.head},
                                  {"QUORREL_BODY_TIMEOUT", &out.body},
                                  {"QUORREL_WRITE_TIMEOUT", &out.write},
                                  {"QUORREL_BODY_BUDGET_WAIT", &out.budget_wait}});
      !st) {
    return std::unexpected(st.error());
  }
  auto rate = sizeSetting("QUORREL_BODY_MIN_RATE", out.body_min_rate, true, "1KiB");
  if (!rate) return std::unexpected(rate.error());
  out.body_min_rate = *rate;
  return out;
}

base::Result<bool> compression() { return switchSetting("QUORREL_COMPRESSION", true); }

std::size_t defaultMySQLPoolSize(std::size_t cpus) {
  // A count of 0 is treated like one CPU and gives the smaller pool.
  return cpus >= 2 ? kDefaultMaxMySQLPoolSize : kDefaultMinMySQLPoolSize;
}

// The division rounds down, so 5 CPUs give 2 reads; 0 and 1 are lifted to 1.
std::size_t defaultListReads(std::size_t cpus) { return std::max<std::size_t>(1, cpus / 2); }

base::Result<Sizing> sizing(std::size_t cpus) {
  Sizing out;
  auto io = countSetting("QUORREL_IO_THREADS", kMaxIOThreads, std::max<std::size_t>(cpus, 1));
  if (!io) return std::unexpected(io.error());
  auto pool = countSetting("QUORREL_MYSQL_POOL_SIZE", kMaxMySQLPoolSize, defaultMySQLPoolSize(cpus));
  if (!pool) return std::unexpected(pool.error());
  // Read after the pool because the pool size is its default: a pool set to 100 brings 100
  // workers, while setting the workers leaves the pool alone.
  auto workers = countSetting("QUORREL_WORKERS", kMaxMySQLPoolSize, *pool);
  if (!workers) return std::unexpected(workers.error());
  auto reads = countSetting("QUORREL_LIST_READS", kMaxListReads, defaultListReads(cpus));
  if (!reads) return std::unexpected(reads.error());
  out.io_threads = *io;
  out.pool = *pool;
  out.workers = *workers;
  out.list_reads = *reads;
  return out;
}

base::Result<Sizing> sizing() { return sizing(platform::host::AvailableCPUs()); }

base::Result<std::optional<platform::auth::Sources>> accessControl() {
  platform::auth::Sources out;
  out.tokens_file = envOr("QUORREL_AUTH_TOKENS_FILE", "");
  out.jwt_keys_file = envOr("QUORREL_JWT_KEYS_FILE", "");
  out.jwt_secret_file = envOr("QUORREL_JWT_SECRET_FILE", "");
  out.jwt.issuer = envOr("QUORREL_JWT_ISSUER", "");
  out.jwt.audience = envOr("QUORREL_JWT_AUDIENCE", "");
  const std::string claim = envOr("QUORREL_JWT_SCOPE_CLAIM", "");
  const bool jwt_keys = !out.jwt_keys_file.empty() || !out.jwt_secret_file.empty();
  // The scope claim has a default, which an environment file may spell out:
  // alone it turns nothing on.
  for (const auto& [name, value] : {std::pair<const char*, const std::string*>{"QUORREL_JWT_ISSUER", &out.jwt.issuer},
                                    {"QUORREL_JWT_AUDIENCE", &out.jwt.audience}}) {
    // An issuer or audience without keys is an error even when a token file is set, since there
    // would be no signed token to hold it against.
    if (!value->empty() && !jwt_keys) {
      return std::unexpected(invalidSetting(name, *value, "needs QUORREL_JWT_KEYS_FILE or QUORREL_JWT_SECRET_FILE"));
    }
  }
  // Comes before the check of the claim, so a malformed claim is ignored while access control is
  // off.
  if (out.tokens_file.empty() && !jwt_keys) return std::nullopt;
  if (!claim.empty()) {
    if (claim.find_first_of(" \t\"") != std::string::npos) {
      return std::unexpected(invalidSetting("QUORREL_JWT_SCOPE_CLAIM", claim, "want a claim name"));
    }
    out.jwt.scope_claim = claim;
  }
  return out;
}

base::Result<std::optional<TlsFiles>> tlsFiles() {
  TlsFiles files{.cert_file = envOr("QUORREL_TLS_CERT_FILE", ""), .key_file = envOr("QUORREL_TLS_KEY_FILE", "")};
  // Parsed before the files are looked at, so a malformed age fails with or without TLS.
  auto hsts = durationSetting("QUORREL_HSTS_MAX_AGE", true);
  if (!hsts) return std::unexpected(hsts.error());
  if (files.cert_file.empty() && files.key_file.empty()) {
    // Tests whether the age is set, not its size: "0" without TLS is refused as well.
    if (*hsts) {
      return std::unexpected(
          invalidSetting("QUORREL_HSTS_MAX_AGE", envOr("QUORREL_HSTS_MAX_AGE", ""), "needs QUORREL_TLS_CERT_FILE"));
    }
    return std::nullopt;
  }
  if (*hsts) {
    // The header takes whole seconds, and the cast drops the fraction: 8760h gives
    // max-age=31536000, 1500 ms gives max-age=1. An age of 0 is still sent, which tells browsers
    // to forget the rule.
    files.hsts = "max-age=" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(**hsts).count());
  }
  // Both being empty has already returned, so an empty name here means that exactly one of the
  // pair is missing.
  if (files.key_file.empty()) {
    return std::unexpected(invalidSetting("QUORREL_TLS_KEY_FILE", "", "want the key of QUORREL_TLS_CERT_FILE"));
  }
  if (files.cert_file.empty()) {
    return std::unexpected(
        invalidSetting("QUORREL_TLS_CERT_FILE", "", "want the certificate of QUORREL_TLS_KEY_FILE"));
  }
  return files;
}

base::Result<Streams> streams() {
  Streams out;
  auto on = switchSetting("QUORREL_STREAMS", true);
  if (!on) return std::unexpected(on.error());
  out.on = *on;
  if (auto st = durationSettings({{"QUORREL_STREAM_POLL_INTERVAL", &out.poll_interval},
                                  {"QUORREL_STREAM_HEARTBEAT", &out.heartbeat}});
      !st) {
    return std::unexpected(st.error());
  }
  auto unsent = sizeSetting("QUORREL_STREAM_MAX_UNSENT", out.max_unsent, false, "4MiB");
  if (!unsent) return std::unexpected(unsent.error());
  out.max_unsent = *unsent;
  // Half the descriptors, so that requests and the database keep the rest.
  out.max_streams = std::clamp<std::size_t>(descriptorLimit() / 2, 1, kMaxDefaultStreams);
  // An explicit number replaces the default computed above, which is 512 for a limit of 1024
  // descriptors and 100000 for 1048576. It is not clamped, so it may exceed what the descriptors
  // allow. countSetting does not fit here because it refuses 0, a valid value for this setting.
  const std::string text = envOr("QUORREL_STREAM_MAX", "");
  if (!text.empty()) {
    std::size_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) {
      return std::unexpected(invalidSetting("QUORREL_STREAM_MAX", text, "want a whole number"));
    }
    out.max_streams = n;
  }
  return out;
}

}  // namespace quorrel::server
