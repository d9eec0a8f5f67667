/*
 * Checks readiness, the admin routes and the request metrics without a socket, a database or real
 * time. A fake supplies the ping and the clock, so a test sets the time by hand and counts pings;
 * requests go straight from the router's match to the handler. Metrics are judged mainly by the
 * scraped text, so label mapping, bucketing and sums are tested together.
 */
#include "cmd/server/admin.h"

#include <gtest/gtest.h>

#include <string>

#include "cmd/server/service_metrics.h"
#include "internal/platform/http/router.h"
#include "internal/platform/metrics/registry.h"

namespace quorrel::server {
namespace {

namespace http = platform::http;
namespace metrics = platform::metrics;
using Clock = Readiness::Clock;
using namespace std::chrono_literals;

// The two lambdas hold this, so a FakeDB must stay where it was built. Changes to fail or now take
// effect at the next call, since both are read then.
struct FakeDB {
  int pings = 0;
  std::optional<base::Error> fail;
  Clock::time_point now{};
  Readiness readiness{[this](const base::Context& ctx) -> base::Status {
                        ++pings;
                        EXPECT_TRUE(ctx.deadline().has_value());
                        if (fail) return std::unexpected(*fail);
                        return {};
                      },
                      [this] { return now; }};
};

TEST(ReadinessTest, PingsAtMostOncePerSecondAndNotWhileDraining) {
  FakeDB db;
  EXPECT_TRUE(db.readiness.Check().has_value());
  db.fail = base::Internal("dial tcp 127.0.0.1:3306: connection refused");
  db.now += 999ms;
  EXPECT_TRUE(db.readiness.Check().has_value());  // the cached answer
  EXPECT_EQ(db.pings, 1);
  // The age is now exactly 1000 ms, and the comparison is >=, so this check pings again.
  db.now += 1ms;
  const base::Status down = db.readiness.Check();
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().text(), "database: dial tcp 127.0.0.1:3306: connection refused");
  EXPECT_EQ(db.pings, 2);

  db.fail.reset();
  // Five seconds make the cached failure stale, so an unchanged ping count shows that draining
  // stopped the ping, not the cache.
  db.now += 5s;
  db.readiness.StartDraining();
  const base::Status draining = db.readiness.Check();
  ASSERT_FALSE(draining.has_value());
  EXPECT_EQ(draining.error().text(), "draining");
  EXPECT_EQ(db.pings, 2);
}

http::Response serve(const http::Router& router, const std::string& method, const std::string& path) {
  http::Request req;
  req.method = method;
  req.path = path;
  req.target = path;
  http::Response res;
  const http::Route route = router.Match(req);
  EXPECT_NE(route.handler, nullptr);
  // EXPECT_NE does not end the function, so the null check keeps a missing route from being
  // dereferenced.
  if (route.handler != nullptr) (*route.handler)(res, req);
  return res;
}

TEST(AdminRoutesTest, AnswerProbesAndScrapes) {
  FakeDB db;
  metrics::Registry registry;
  registry.AddCounter("x_total", "X.").Add(0, 7);
  http::Router router;
  registerAdminRoutes(router, db.readiness, registry);

  struct Case {
    std::string method, path;
    int status;
    std::string body, content_type;
  };
  const Case cases[] = {
      {"GET", "/livez", 200, "ok\n", "text/plain; charset=utf-8"},
      {"GET", "/readyz", 200, "ok\n", "text/plain; charset=utf-8"},
      {"GET", "/metrics", 200, "# HELP x_total X.\n# TYPE x_total counter\nx_total 7\n",
       "text/plain; version=0.0.4; charset=utf-8"},
      {"POST", "/metrics", 405, "method not allowed\n", "text/plain; charset=utf-8"},
      {"DELETE", "/livez", 405, "method not allowed\n", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    const http::Response res = serve(router, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    ASSERT_NE(res.headers.Get("Content-Type"), nullptr);
    EXPECT_EQ(*res.headers.Get("Content-Type"), c.content_type);
  }

  // The clock has not moved since /readyz succeeded above, so a cached success is at hand and
  // draining must override it.
  db.readiness.StartDraining();
  const http::Response res = serve(router, "GET", "/readyz");
  EXPECT_EQ(res.status, 503);
  EXPECT_EQ(res.body, "draining\n");
}

TEST(ServiceMetricsTest, CountsRequestsUnderBoundedLabels) {
  metrics::Registry registry;
  ServiceMetrics service(registry, {"/api/todos", "/api/todos/"});
  // Each call pairs a start with an end, leaving the in-flight gauge as it was. The target carries
  // an ID and a query that must not reach a label.
  const auto request = [&](std::string_view method, std::string_view pattern, int status) {
    service.OnRequestStart();
    service.OnRequestEnd({.method = method,
                          .target = "/api/todos/123?secret",
                          .pattern = pattern,
                          .status = status,
                          .request_bytes = 5,
                          .response_bytes = 10,
                          .duration = 3ms});
  };
  request("GET", "/api/todos/", 200);
  request("GET", "/api/todos/", 200);
  // Neither the unlisted pattern nor the empty one below gets a label of its own: both count as
  // unmatched, giving 2 durations and 2 x 10 = 20 response bytes.
  request("BREW", "/nowhere", 999);
  request("DELETE", "", 0);
  service.OnRequestStart();  // still in flight

  const std::string text = registry.Scrape();
  // Buckets are cumulative: 3 ms is above 0.0025 s and below 0.005 s, so the first holds 0 and the
  // second both requests. Request bytes are 2 x 5 = 10.
  const std::string want[] = {
      "quorrel_http_requests_total{route=\"/api/todos/\",method=\"GET\",code=\"200\"} 2\n",
      "quorrel_http_requests_total{route=\"unmatched\",method=\"OTHER\",code=\"other\"} 1\n",
      "quorrel_http_requests_total{route=\"unmatched\",method=\"DELETE\",code=\"499\"} 1\n",
      "quorrel_http_request_duration_seconds_bucket{route=\"/api/todos/\",le=\"0.0025\"} 0\n",
      "quorrel_http_request_duration_seconds_bucket{route=\"/api/todos/\",le=\"0.005\"} 2\n",
      "quorrel_http_request_duration_seconds_count{route=\"unmatched\"} 2\n",
      "quorrel_http_request_body_bytes_total{route=\"/api/todos/\"} 10\n",
      "quorrel_http_response_body_bytes_total{route=\"unmatched\"} 20\n",
      "quorrel_http_requests_in_flight 1\n",
  };
  for (const std::string& line : want) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find("123"), std::string::npos);
  EXPECT_EQ(text.find("BREW"), std::string::npos);
}

TEST(ServiceMetricsTest, LabelsOfMethodsAndCodes) {
  EXPECT_EQ(ServiceMetrics::MethodLabel("GET"), "GET");
  EXPECT_EQ(ServiceMetrics::MethodLabel("get"), "OTHER");
  EXPECT_EQ(ServiceMetrics::MethodLabel(""), "OTHER");
  EXPECT_EQ(ServiceMetrics::CodeLabel(204), "204");
  EXPECT_EQ(ServiceMetrics::CodeLabel(0), "499");
  // 299 has the form of a success code and still gets "other", so a three-digit number is not
  // enough to earn its own label.
  EXPECT_EQ(ServiceMetrics::CodeLabel(299), "other");
  EXPECT_EQ(ServiceMetrics::CodeLabel(-1), "other");
  EXPECT_EQ(ServiceMetrics::CodeLabel(1000), "other");
}

}  // namespace
}  // namespace quorrel::server
