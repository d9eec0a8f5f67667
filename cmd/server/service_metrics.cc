/*
 * Turns the service's events and states into metrics. Counters and histograms are registered with
 * their full sets of label values up front, so recording a request means mapping its route, method
 * and status to positions and adding there. Values that other objects already keep, such as those
 * of the database pool and the list feed, are read by collectors when these are called with a
 * writer. The collectors hold references, so what they read must live as long as the registry may
 * call them.
 */
#include "cmd/server/service_metrics.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "cmd/server/build_info.h"
#include "internal/platform/metrics/process.h"

namespace quorrel::server {

namespace metrics = platform::metrics;

namespace {

// A method's position here is its label index. The closed set keeps clients from creating new
// series with made-up methods, and "OTHER" must stay last, because methodIndex falls back to the
// last entry.
constexpr std::array<std::string_view, 10> kMethods = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                        "OPTIONS", "PATCH",   "CONNECT", "TRACE", "OTHER"};

// Status codes counted under their own number; the last two stand for a
// client that left before its answer, and for every other code.
constexpr std::array<std::string_view, 48> kCodes = {
    "100", "101", "200", "201", "202", "203", "204", "206", "300", "301", "302", "303",
    "304", "307", "308", "400", "401", "403", "404", "405", "406", "408", "409", "410",
    "411", "412", "413", "414", "415", "416", "417", "421", "422", "425", "426", "428",
    "429", "431", "451", "500", "501", "502", "503", "504", "505", "507", "499", "other"};
// These count from the end, giving 47 and 46, so a new code must go before "499" in kCodes.
constexpr std::size_t kOtherCode = kCodes.size() - 1;
constexpr std::size_t kGoneCode = kCodes.size() - 2;

// Status code to its position in kCodes.
constexpr std::array<uint8_t, 1000> kCodeIndex = [] {
  std::array<uint8_t, 1000> t{};
  t.fill(static_cast<uint8_t>(kOtherCode));
  // Stops before "other", which has no digits to parse, but takes in "499", so that a status of
  // 499 shares the position of a client that left. "404" is read as 4, 40, 404, and t[404] becomes
  // 18, its place in kCodes.
  for (std::size_t i = 0; i < kOtherCode; ++i) {
    int code = 0;
    for (const char c : kCodes[i]) code = code * 10 + (c - '0');
    t[static_cast<std::size_t>(code)] = static_cast<uint8_t>(i);
  }
  return t;
}();

// Status 0 means that no answer was sent. The range check must come before the lookup, as the
// table has entries for 0 to 999 only; 299 is in range but not in kCodes, so it gives kOtherCode.
std::size_t codeIndex(int status) noexcept {
  if (status == 0) return kGoneCode;
  if (status < 0 || status >= 1000) return kOtherCode;
  return kCodeIndex[static_cast<std::size_t>(status)];
}

// The loop leaves out the last entry, which is the fallback. The comparison is exact, so "get" in
// lower case counts as "OTHER".
std::size_t methodIndex(std::string_view method) noexcept {
  for (std::size_t i = 0; i + 1 < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size() - 1;
}

std::vector<std::string> strings(std::span<const std::string_view> values) {
  return {values.begin(), values.end()};
}

// The extra label goes last, so its index is the number of patterns, which is what routeIndex
// returns when nothing matches.
std::vector<std::string> withUnmatched(std::vector<std::string> patterns) {
  patterns.emplace_back("unmatched");
  return patterns;
}

// Latency bucket bounds, in microseconds: 100 µs to 10 s.
std::vector<uint64_t> latencyBounds() {
  // Must stay in ascending order. The histograms are registered with a factor of 1e-6, so that 100
  // here stands for 0.0001 seconds under a name that ends in _seconds.
  return {100, 250, 500, 1000, 2500, 5000, 10000, 25000, 50000, 100000, 250000, 500000, 1000000, 2500000, 5000000,
          10000000};
}

}  // namespace

// The other initialisers read patterns_ after `patterns` has been moved from, so patterns_ must be
// declared before them in the class: members are initialised in the order of declaration. The
// label order route, method, code is the one OnRequestEnd has to follow.
ServiceMetrics::ServiceMetrics(metrics::Registry& registry, std::vector<std::string> patterns)
    : patterns_(std::move(patterns)),
      requests_(registry.AddCounter("quorrel_http_requests_total", "HTTP requests answered, by route pattern, method and status code.",
                                    {{"route", withUnmatched(patterns_)},
                                     {"method", strings(kMethods)},
                                     {"code", strings(kCodes)}})),
      duration_(registry.AddHistogram("quorrel_http_request_duration_seconds",
                                      "Time from a request read to its answer written, by route pattern.",
                                      {{"route", withUnmatched(patterns_)}}, latencyBounds(), 1e-6)),
      request_bytes_(registry.AddCounter("quorrel_http_request_body_bytes_total", "Bytes of request bodies read, by route pattern.",
                                         {{"route", withUnmatched(patterns_)}})),
      response_bytes_(registry.AddCounter("quorrel_http_response_body_bytes_total",
                                          "Bytes of response bodies sent, by route pattern.",
                                          {{"route", withUnmatched(patterns_)}})) {
  registry.AddCollector([this](metrics::TextWriter& out) {
    // Read the ends first, so that a request ending between the two reads
    // can't make the difference negative.
    const uint64_t ended = flight_.Sum(1);
    const uint64_t started = flight_.Sum(0);
    // Slot 0 of flight_ counts starts and slot 1 ends. The values are unsigned, so the comparison
    // keeps a difference below zero from turning into a huge gauge.
    out.Single("quorrel_http_requests_in_flight", "HTTP requests read and not yet answered.", metrics::Type::kGauge,
               started >= ended ? started - ended : 0);
  });
}

// Gives the label under which the request counter files a method, so "PROPFIND" gives "OTHER". The
// view points into a constant table and stays valid.
std::string_view ServiceMetrics::MethodLabel(std::string_view method) noexcept {
  return kMethods[methodIndex(method)];
}

// Status 0 gives "499" and an unlisted one such as 299 gives "other", as in the request counter.
std::string_view ServiceMetrics::CodeLabel(int status) noexcept { return kCodes[codeIndex(status)]; }

// An empty pattern means that no route matched. It and a pattern not given to the constructor both
// end at the index of "unmatched", so the result is in range for each metric with a route label.
std::size_t ServiceMetrics::routeIndex(std::string_view pattern) const noexcept {
  if (!pattern.empty()) {
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      if (patterns_[i] == pattern) return i;
    }
  }
  return patterns_.size();
}

// Each call needs one OnRequestEnd after it; a request that never ends stays in the in-flight
// gauge for good.
void ServiceMetrics::OnRequestStart() noexcept { flight_.Add(0); }

void ServiceMetrics::OnRequestEnd(const platform::http::RequestRecord& record) noexcept {
  const std::size_t route = routeIndex(record.pattern);
  // The positions must be in the order in which the labels were registered: route, method, code.
  requests_.Add(requests_.Index({route, methodIndex(record.method), codeIndex(record.status)}));
  // A stream lasts as long as its client stays: not a latency.
  if (!record.stream) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(record.duration).count();
    // A negative duration is recorded as 0; cast to unsigned as it is, it would land far above the
    // last bucket.
    duration_.Observe(route, static_cast<uint64_t>(std::max<int64_t>(micros, 0)));
  }
  if (record.request_bytes != 0) request_bytes_.Add(route, record.request_bytes);
  if (record.response_bytes != 0) response_bytes_.Add(route, record.response_bytes);
  // The end is counted after the request's other figures and for streams too, so an open stream
  // counts as in flight until it closes.
  flight_.Add(1);
}

namespace {

// The order here fixes the index of each reason: refusalNames builds the labels from it and Count
// searches it. A new Refusal value has to be added here to be counted.
constexpr platform::auth::Refusal kRefusals[] = {platform::auth::Refusal::kMissing, platform::auth::Refusal::kInvalid,
                                                 platform::auth::Refusal::kExpired, platform::auth::Refusal::kScope};

std::vector<std::string> refusalNames() {
  std::vector<std::string> out;
  for (const platform::auth::Refusal r : kRefusals) out.emplace_back(platform::auth::RefusalName(r));
  return out;
}

}  // namespace

AuthRefusalMetrics::AuthRefusalMetrics(metrics::Registry& registry)
    : refusals_(registry.AddCounter("quorrel_auth_refusals_total",
                                    "Requests refused for their credential: missing, invalid, expired, or of "
                                    "too narrow a scope.",
                                    {{"reason", refusalNames()}})) {}

// kExpired is third in kRefusals and so adds to index 2. A value that is not listed falls out of
// the loop and changes nothing.
void AuthRefusalMetrics::Count(platform::auth::Refusal refusal) noexcept {
  for (std::size_t i = 0; i < std::size(kRefusals); ++i) {
    if (kRefusals[i] == refusal) return refusals_.Add(refusals_.Index({i}));
  }
}

// Keeps a reference to `db`, which must outlive the registry's use of this collector.
void AddDBMetrics(metrics::Registry& registry, const platform::sql::Db& db) {
  registry.AddCollector([&db](metrics::TextWriter& out) {
    // One snapshot serves all the pool figures below, instead of a new call for each.
    const platform::sql::PoolStats stats = db.Stats();
    out.Single("quorrel_db_connections_open", "Database connections open, idle or in use.", metrics::Type::kGauge,
               uint64_t{stats.open});
    // In use is open less idle: 5 open with 2 idle gives 3. Should idle exceed open, 0 is written,
    // since the unsigned subtraction would wrap.
    out.Single("quorrel_db_connections_in_use", "Database connections lent to a statement or transaction.",
               metrics::Type::kGauge, uint64_t{stats.open >= stats.idle ? stats.open - stats.idle : 0});
    out.Single("quorrel_db_connection_waiters", "Callers waiting for a database connection.", metrics::Type::kGauge,
               uint64_t{stats.waiters});
    out.Single("quorrel_db_connection_waits_total", "Acquisitions of a database connection that had to wait.",
               metrics::Type::kCounter, stats.waits);
    out.Single("quorrel_db_connection_wait_seconds_total", "Time spent waiting for a database connection, in seconds.",
               metrics::Type::kCounter, std::chrono::duration<double>(stats.wait_time).count());
    out.Single("quorrel_db_connections_max", "Database connections open at most at once.", metrics::Type::kGauge,
               uint64_t{db.MaxOpen()});

    // The family's name, help and type are written once, and the samples with their differing
    // labels follow.
    out.Family("quorrel_db_statements_total",
               "Statements run, by outcome; failures by the MySQL server's or client's error number "
               "(errno=\"0\" for a failure detected by this service).",
               metrics::Type::kCounter);
    for (const platform::sql::StatementCount& line : db.Statements()) {
      const std::string number = std::to_string(line.number);
      const metrics::LabelPair labels[] = {{"outcome", line.outcome}, {"errno", number}};
      // The span cuts off the errno label unless the outcome is "error", so other outcomes carry
      // just their outcome label.
      out.Sample("quorrel_db_statements_total", std::span(labels, line.outcome == "error" ? 2 : 1), line.count);
    }
    out.Family("quorrel_db_retries_total",
               "Work run again: reason=\"conflict\" after a deadlock, a lost certification or a lock wait "
               "time-out, reason=\"reconnect\" on another connection after a lost one.",
               metrics::Type::kCounter);
    const std::pair<std::string_view, platform::sql::Retry> reasons[] = {
        {"conflict", platform::sql::Retry::kConflict}, {"reconnect", platform::sql::Retry::kReconnect}};
    // Both reasons are written each time, even at zero, so their series exist before the first
    // retry.
    for (const auto& [reason, why] : reasons) {
      const metrics::LabelPair labels[] = {{"reason", reason}};
      out.Sample("quorrel_db_retries_total", labels, db.Retries(why));
    }
  });
}

// `ids` is held by reference and must outlive the registry's use of it. The waited time goes out
// as fractional seconds, so 1500 ms reads 1.5.
void AddIDMetrics(metrics::Registry& registry, const port::IDGenerator& ids) {
  registry.AddCollector([&ids](metrics::TextWriter& out) {
    out.Single("quorrel_id_wait_seconds_total",
               "Time new identifiers waited for the next second once a second's were all issued, summed over "
               "requests, in seconds.",
               metrics::Type::kCounter, std::chrono::duration<double>(ids.Waited()).count());
  });
}

// Registered without labels, so the histogram has a single series, index 0, which ObserveDelay
// uses.
StreamMetrics::StreamMetrics(metrics::Registry& registry)
    : delay_(registry.AddHistogram("quorrel_stream_event_delay_seconds",
                                   "Time from the end of a write through this instance to its event queued on every "
                                   "open stream.",
                                   {}, latencyBounds(), 1e-6)) {}

void StreamMetrics::ObserveDelay(std::chrono::nanoseconds delay) noexcept {
  // Cut to whole microseconds, the unit of the bucket bounds: 1999 ns is recorded as 1.
  delay_.Observe(0, static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(delay).count()));
}

// Captures the feed alone and nothing of this object, so it is the feed that must outlive the
// registry's use of the collector.
void StreamMetrics::Follow(metrics::Registry& registry, const handler::ListFeed& feed) {
  registry.AddCollector([&feed](metrics::TextWriter& out) {
    // Taken once, so that all the figures below come from the same call.
    const handler::ListFeed::Stats st = feed.stats();
    out.Single("quorrel_streams_open", "Event streams of the list open now.", metrics::Type::kGauge, st.open);
    out.Single("quorrel_streams_opened_total", "Event streams of the list opened.", metrics::Type::kCounter,
               st.opened);
    out.Single("quorrel_streams_refused_total", "Event streams refused with 503: past the cap, or while draining.",
               metrics::Type::kCounter, st.refused);
    out.Single("quorrel_stream_events_total", "Events queued on streams, one per stream.", metrics::Type::kCounter,
               st.events);
    out.Single("quorrel_stream_overruns_total", "Streams closed because their clients did not read them.",
               metrics::Type::kCounter, st.overruns);
    out.Single("quorrel_stream_resets_total", "First events that carried the whole list.", metrics::Type::kCounter,
               st.resets);
    out.Single("quorrel_stream_list_reads_total", "Reads of the list by the stream's feed.", metrics::Type::kCounter,
               st.reads);
    out.Single("quorrel_stream_list_read_errors_total", "Reads of the list by the stream's feed that failed.",
               metrics::Type::kCounter, st.read_errors);
    out.Single("quorrel_stream_list_reads_unchanged_total",
               "Reads of the list by the stream's feed that found its fingerprint unchanged and read no todo.",
               metrics::Type::kCounter, st.unchanged);
  });
}

void AddProcessMetrics(metrics::Registry& registry) {
  registry.AddCollector([](metrics::TextWriter& out) {
    metrics::WriteProcessStats(out);
    out.Family("quorrel_build_info", "Always 1; the labels name the version and commit of the running binary.",
               metrics::Type::kGauge);
    const metrics::LabelPair labels[] = {{"version", BuildVersion()}, {"commit", BuildCommit()}};
    // The value carries no information: the version and commit are in the labels, where a query
    // can join them to other series.
    out.Sample("quorrel_build_info", labels, uint64_t{1});
  });
}

}  // namespace quorrel::server
