/*
 * Checks counters, histograms, label numbering, number formatting and process figures through
 * their public interfaces. The registry test compares a whole scrape with its exact expected text,
 * so the order of families, the escaping and the omission of zero series are all pinned down at
 * once. The threaded test needs its joins before it sums, and the process test reads the live
 * process twice with one more descriptor open the second time.
 */
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/platform/metrics/exposition.h"
#include "internal/platform/metrics/family.h"
#include "internal/platform/metrics/process.h"
#include "internal/platform/metrics/registry.h"
#include "internal/platform/metrics/sharded_counters.h"

namespace quorrel::platform::metrics {
namespace {

TEST(ShardedCountersTest, SumsAddsOfManyThreads) {
  // More threads than shards, so that some share one.
  constexpr int kThreads = 20;
  constexpr int kAdds = 20000;
  ShardedCounters counters(3);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the thread runs.
    threads.emplace_back([&counters, t] {
      for (int i = 0; i < kAdds; ++i) counters.Add(static_cast<std::size_t>(t % 3), 2);
    });
  }
  // Joining makes each thread's relaxed additions visible here, so the sums below are exact and
  // not just a moment's reading.
  for (std::thread& t : threads) t.join();
  // The remainders of 0 to 19 by 3 give counters 0 and 1 seven threads each and counter 2 six: 2 *
  // 20000 * 7 = 280000, and 240000 for the last.
  EXPECT_EQ(counters.Sum(0), uint64_t{2} * kAdds * 7);
  EXPECT_EQ(counters.Sum(1), uint64_t{2} * kAdds * 7);
  EXPECT_EQ(counters.Sum(2), uint64_t{2} * kAdds * 6);
}

TEST(RegistryTest, ScrapesFamiliesInTheTextFormat) {
  Registry registry;
  // The help text holds a backslash and a newline, and the second route also a double quote. The
  // expected text escapes the quote only in the label value.
  CounterFamily& requests = registry.AddCounter(
      "app_requests_total", "Requests\\answered.\nBy route.",
      {{"route", {"/a", "/b\"\\\n"}}, {"method", {"GET", "OTHER"}}});
  CounterFamily& plain = registry.AddCounter("app_restarts_total", "Restarts.");
  HistogramFamily& latency =
      registry.AddHistogram("app_duration_seconds", "Latency.", {{"route", {"/a", "/b"}}}, {1000, 250000}, 1e-6);
  registry.AddCollector([](TextWriter& out) {
    out.Family("app_up", "Whether it is up.", Type::kGauge);
    out.Sample("app_up", {}, 1.5);
  });

  // With two values per label the strides are 2 and 1, so {1, 1} is combination 3 and {0, 0} is 0.
  // Combinations 1 and 2 stay zero and must be absent from the scrape.
  requests.Add(requests.Index({1, 1}), 3);
  requests.Add(requests.Index({0, 0}));
  // Buckets are written cumulatively: one value each in the first, second and +Inf bucket of "/b"
  // reads as 1, 2, 3. The sum is 1000 + 1001 + 9000000 = 9002001, times 1e-6 gives 9.002001.
  latency.Observe(latency.Index({1}), 1000);    // on the first bound: in that bucket
  latency.Observe(latency.Index({1}), 1001);
  latency.Observe(latency.Index({1}), 9000000);  // above every bound
  latency.Observe(latency.Index({0}), 25385);

  EXPECT_EQ(registry.Scrape(),
            "# HELP app_requests_total Requests\\\\answered.\\nBy route.\n"
            "# TYPE app_requests_total counter\n"
            "app_requests_total{route=\"/a\",method=\"GET\"} 1\n"
            "app_requests_total{route=\"/b\\\"\\\\\\n\",method=\"OTHER\"} 3\n"
            "# HELP app_restarts_total Restarts.\n"
            "# TYPE app_restarts_total counter\n"
            "app_restarts_total 0\n"
            "# HELP app_duration_seconds Latency.\n"
            "# TYPE app_duration_seconds histogram\n"
            "app_duration_seconds_bucket{route=\"/a\",le=\"0.001\"} 0\n"
            "app_duration_seconds_bucket{route=\"/a\",le=\"0.25\"} 1\n"
            "app_duration_seconds_bucket{route=\"/a\",le=\"+Inf\"} 1\n"
            "app_duration_seconds_sum{route=\"/a\"} 0.025385\n"
            "app_duration_seconds_count{route=\"/a\"} 1\n"
            "app_duration_seconds_bucket{route=\"/b\",le=\"0.001\"} 1\n"
            "app_duration_seconds_bucket{route=\"/b\",le=\"0.25\"} 2\n"
            "app_duration_seconds_bucket{route=\"/b\",le=\"+Inf\"} 3\n"
            "app_duration_seconds_sum{route=\"/b\"} 9.002001\n"
            "app_duration_seconds_count{route=\"/b\"} 3\n"
            "# HELP app_up Whether it is up.\n"
            "# TYPE app_up gauge\n"
            "app_up 1.5\n");
  EXPECT_EQ(plain.Value(0), 0u);
  EXPECT_EQ(latency.Count(latency.Index({1})), 3u);
}

TEST(LabelSpaceTest, NumbersEveryCombinationOnce) {
  const LabelSpace space({{"a", {"x", "y"}}, {"b", {"1", "2", "3"}}});
  ASSERT_EQ(space.size(), 6u);
  // Six indexes, each below 6 and none seen twice, must cover the whole range; {1, 2}, for one, is
  // 1 * 3 + 2 = 5.
  std::vector<bool> seen(space.size());
  for (std::size_t a = 0; a < 2; ++a) {
    for (std::size_t b = 0; b < 3; ++b) {
      const std::size_t i = space.Index({a, b});
      ASSERT_LT(i, space.size());
      EXPECT_FALSE(seen[i]);
      seen[i] = true;
      const std::vector<LabelPair> pairs = space.Pairs(i);
      ASSERT_EQ(pairs.size(), 2u);
      EXPECT_EQ(pairs[0].value, a == 0 ? "x" : "y");
      EXPECT_EQ(pairs[1].value, std::to_string(b + 1));
    }
  }
}

TEST(FormatValueTest, WritesNumbersAsTheFormatReadsThem) {
  struct Case {
    double value;
    std::string_view text;
  };
  const Case cases[] = {{0, "0"},         {1, "1"},
                        {0.005, "0.005"}, {1e21, "1e+21"},
                        {-2.5, "-2.5"},   {std::numeric_limits<double>::infinity(), "+Inf"},
                        {std::numeric_limits<double>::quiet_NaN(), "NaN"}};
  for (const Case& c : cases) {
    // Names the failing case, as the loop runs them all from the same line.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatValue(c.value), c.text);
  }
}

TEST(ProcessStatsTest, ReadsThisProcess) {
  const auto before = ReadProcessStats();
  ASSERT_TRUE(before.has_value()) << before.error().text();
  // Held open across the second reading, so that the count must rise by exactly one. This relies
  // on nothing else in the process opening or closing descriptors in between.
  const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const auto after = ReadProcessStats();
  ::close(fd);
  ASSERT_TRUE(after.has_value()) << after.error().text();

  EXPECT_EQ(after->open_fds, before->open_fds + 1);
  EXPECT_GT(before->resident_bytes, 1024u * 1024u);
  EXPECT_GE(before->virtual_bytes, before->resident_bytes);
  EXPECT_GT(before->max_fds, before->open_fds);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Started in the last hour, and not in the future (the boot time has whole seconds).
  EXPECT_LE(before->start_time_seconds, now + 1);
  EXPECT_GT(before->start_time_seconds, now - 3600);

  TextWriter out;
  WriteProcessStats(out);
  // The leading newline ties the match to a sample line; in the HELP and TYPE lines a space comes
  // before the name.
  EXPECT_NE(out.text().find("\nprocess_open_fds "), std::string::npos) << out.text();
  EXPECT_NE(out.text().find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

}  // namespace
}  // namespace quorrel::platform::metrics
