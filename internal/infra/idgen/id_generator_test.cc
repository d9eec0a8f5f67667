#include "internal/infra/idgen/id_generator.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace quorrel::infra::idgen {
namespace {

const base::Context kCtx = base::Context::Background();

TEST(GeneratorTest, LocalDateTimeThenFourDigitsOfNanoseconds) {
  struct Case {
    std::string_view clock;
    int32_t nanos;
    std::string_view want;
  };
  const Case cases[] = {
      {"2024-05-01T10:20:30+05:45", 123456789, "202405011020306789"},
      {"2024-05-01T10:20:30+05:45", 7, "202405011020300007"},
      {"1999-12-31T23:59:59-08:00", 0, "199912312359590000"},
      {"9999-12-31T23:59:59Z", 999999999, "999912312359599999"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    const auto t = *base::ParseRFC3339(c.clock);
    Generator gen([&] { return base::Instant::FromUnix(t.UnixSeconds(), c.nanos, t.OffsetSeconds()); });
    auto id = gen.NewID(kCtx);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(*id, c.want);
  }
}

TEST(GeneratorTest, FollowsTheLocalZoneOfTheClock) {
  base::Instant now = base::Instant::Now();
  Generator gen;
  auto id = gen.NewID(kCtx);
  ASSERT_TRUE(id.has_value());
  ASSERT_EQ(id->size(), 18u);
  std::string date;
  base::AppendPadded(date, now.ToCivil().year, 4);
  EXPECT_EQ(id->substr(0, 4), date);
}

TEST(GeneratorTest, NeverRepeatsEvenWhenTheClockStandsStill) {
  const auto t = *base::ParseRFC3339("2024-05-01T10:20:30Z");
  Generator gen([&] { return t; });
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::vector<std::string>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) got[static_cast<size_t>(i)].push_back(*gen.NewID(kCtx));
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& ids : got) {
    for (size_t k = 1; k < ids.size(); ++k) EXPECT_LT(ids[k - 1], ids[k]);
    all.insert(ids.begin(), ids.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), "202405011020300000");
}

}  // namespace
}  // namespace quorrel::infra::idgen
