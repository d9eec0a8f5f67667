#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/handler/list_feed.h"
#include "internal/platform/auth/credential.h"
#include "internal/platform/http/observer.h"
#include "internal/platform/metrics/family.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/metrics/sharded_counters.h"
#include "internal/platform/sql/sql.h"
#include "internal/port/id_generator.h"

namespace quorrel::server {

// The service's metric families in a registry, and the observer that counts
// the API's requests into them:
//   quorrel_http_requests_total{route,method,code}
//   quorrel_http_request_duration_seconds{route} (histogram; streams left out)
//   quorrel_http_requests_in_flight
//   quorrel_http_request_body_bytes_total{route}, quorrel_http_response_body_bytes_total{route}
// Every label takes values from a closed set, so that no request adds
// series: `route` is a registered pattern or "unmatched" (404, redirects,
// preflights, requests refused before routing), `method` one of the
// standard methods or "OTHER", `code` a registered status code, "499" for a
// client that left before its answer, or "other".
//
// Counting is lock-free and allocates nothing once a thread has counted
// once. Built before serving; thread-safe afterwards.
class ServiceMetrics final : public platform::http::RequestObserver {
 public:
  // Adds the families to `registry`, which must outlive this object.
  ServiceMetrics(platform::metrics::Registry& registry, std::vector<std::string> patterns);

  void OnRequestStart() noexcept override;
  void OnRequestEnd(const platform::http::RequestRecord& record) noexcept override;

  // The label values of a method and of a status, as counted.
  static std::string_view MethodLabel(std::string_view method) noexcept;
  static std::string_view CodeLabel(int status) noexcept;

 private:
  std::size_t routeIndex(std::string_view pattern) const noexcept;

  std::vector<std::string> patterns_;
  platform::metrics::CounterFamily& requests_;
  platform::metrics::HistogramFamily& duration_;
  platform::metrics::CounterFamily& request_bytes_;
  platform::metrics::CounterFamily& response_bytes_;
  // Requests started and ended; their difference is the number in flight.
  platform::metrics::ShardedCounters flight_{2};
};

// quorrel_auth_refusals_total{reason}: requests refused for their
// credential, by reason ("missing", "invalid", "expired", "scope"). Added
// only when access control is on. Thread-safe, lock-free.
class AuthRefusalMetrics {
 public:
  // Adds the family to `registry`, which must outlive this object.
  explicit AuthRefusalMetrics(platform::metrics::Registry& registry);
  void Count(platform::auth::Refusal refusal) noexcept;

 private:
  platform::metrics::CounterFamily& refusals_;
};

// The live stream's families: quorrel_stream_event_delay_seconds (a
// histogram of the time from the end of a write through this instance to
// its event queued on every stream), and, read from the feed when scraped,
// quorrel_streams_open, quorrel_streams_opened_total,
// quorrel_streams_refused_total, quorrel_stream_events_total,
// quorrel_stream_overruns_total (streams closed for not reading),
// quorrel_stream_resets_total (first events carrying the whole list),
// quorrel_stream_list_reads_total and quorrel_stream_list_read_errors_total.
class StreamMetrics {
 public:
  // Adds the histogram to `registry`, which must outlive this object.
  explicit StreamMetrics(platform::metrics::Registry& registry);
  // Adds the feed's counters; `feed` must outlive the registry's scrapes.
  void Follow(platform::metrics::Registry& registry, const handler::ListFeed& feed);
  void ObserveDelay(std::chrono::nanoseconds delay) noexcept;

 private:
  platform::metrics::HistogramFamily& delay_;
};

// Adds the gauges and counters of the database pool and its statements,
// read from `db` when scraped: connections open, in use, waiting and the
// time waited; quorrel_db_statements_total{outcome,errno} and
// quorrel_db_retries_total{reason}. `db` must outlive the registry's scrapes.
void AddDBMetrics(platform::metrics::Registry& registry, const platform::sql::Db& db);

// Adds quorrel_id_wait_seconds_total: the time minting identifiers waited
// for the next second, read from `ids` when scraped. `ids` must outlive the
// registry's scrapes.
void AddIDMetrics(platform::metrics::Registry& registry, const port::IDGenerator& ids);

// Adds the process families and quorrel_build_info{version,commit}.
void AddProcessMetrics(platform::metrics::Registry& registry);

}  // namespace quorrel::server
