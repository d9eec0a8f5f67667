/*
 * Runs the generator on clocks that the tests mostly set by hand, and checks the form of an
 * identifier, the wait when a second is used up, the orders drawn, and uniqueness under threads
 * and stale readings. `at` builds the instants, `mint` issues runs of identifiers and `common`
 * counts what two runs share. The clock lambdas capture test variables by reference, so assigning
 * one moves the time for the generators that read it. A seed given as a number makes the orders
 * repeatable.
 */
#include "internal/infra/idgen/id_generator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <set>
#include <thread>
#include <vector>

namespace quorrel::infra::idgen {
namespace {

using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();

base::Instant at(std::string_view rfc3339, int32_t nanos = 0) {
  const auto t = *base::ParseRFC3339(rfc3339);
  return base::Instant::FromUnix(t.UnixSeconds(), nanos, t.OffsetSeconds());
}

std::vector<std::string> mint(Generator& gen, int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    auto id = gen.NewID(kCtx);
    EXPECT_TRUE(id.has_value()) << id.error().text();
    if (id) ids.push_back(*id);
  }
  return ids;
}

std::size_t common(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::set<std::string> in_a(a.begin(), a.end());
  return static_cast<std::size_t>(std::count_if(b.begin(), b.end(), [&](const auto& id) { return in_a.contains(id); }));
}

bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

TEST(GeneratorTest, LeadingDigitsAreTheLocalDateAndTimeOfMinting) {
  struct Case {
    std::string_view clock;
    int32_t nanos;
    std::string_view want;  // the first 14 digits
  };
  // The offsets tell local time from UTC, 1969 gives negative Unix seconds, and a fraction of
  // 999999999 shows that nothing rounds up into the next second.
  const Case cases[] = {
      {"2024-05-01T10:20:30+05:45", 123456789, "20240501102030"},
      {"2024-05-01T10:20:30Z", 0, "20240501102030"},
      {"1999-12-31T23:59:59-08:00", 999999999, "19991231235959"},
      {"1969-07-20T20:17:40Z", 7, "19690720201740"},
      {"9999-12-31T23:59:59Z", 999999999, "99991231235959"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clock);
    const base::Instant t = at(c.clock, c.nanos);
    Generator gen([&] { return t; }, 1);
    for (const std::string& id : mint(gen, 3)) {
      ASSERT_EQ(id.size(), 18u) << id;
      EXPECT_EQ(id.substr(0, 14), c.want);
      EXPECT_TRUE(allDigits(id)) << id;
    }
  }
  // The default clock is the local one.
  const base::Civil now = base::Instant::Now().ToCivil();
  Generator gen;
  const auto id = gen.NewID(kCtx);
  ASSERT_TRUE(id.has_value());
  std::string year;
  base::AppendPadded(year, now.year, 4);
  EXPECT_EQ(id->substr(0, 4), year);
}

// The last second of a minute issues all 10,000 identifiers without carrying
// into a 60th second or running ahead of the clock; the next identifier
// waits for the clock to move on.
TEST(GeneratorTest, ASecondHasTenThousandIdentifiersThenWaitsForTheNext) {
  // Leaves 1,000,000,000 - 999,999,000 = 1,000 ns of the second, so NewID asks for waits of a
  // microsecond and soon reads the clock again.
  const base::Instant last = at("2024-12-31T23:59:59+01:00", 999'999'000);
  std::atomic<int64_t> seconds{last.UnixSeconds()};
  Generator gen([&] { return base::Instant::FromUnix(seconds.load(), last.Nanos(), last.OffsetSeconds()); }, 42);
  const std::vector<std::string> ids = mint(gen, Generator::kPerSecond);
  std::set<std::string> suffixes;
  for (const std::string& id : ids) {
    ASSERT_EQ(id.substr(0, 14), "20241231235959") << id;
    suffixes.insert(id.substr(14));
  }
  EXPECT_EQ(suffixes.size(), static_cast<std::size_t>(Generator::kPerSecond));
  EXPECT_EQ(gen.Waited(), 0ns);

  // The waits are counted, cut short or not, and never as more than the
  // time that passed.
  const auto start = std::chrono::steady_clock::now();
  {
    // The clock stands still here, so NewID would sleep and retry without end; the deadline is
    // what stops it.
    const base::CancelScope scope(50ms);
    const auto more = gen.NewID(scope.ctx());
    ASSERT_FALSE(more.has_value()) << *more;
    EXPECT_TRUE(base::Is(more.error(), base::ErrDeadlineExceeded()));
  }
  const std::chrono::nanoseconds cut_short = gen.Waited();
  EXPECT_GT(cut_short, 0ns);
  std::jthread tick([&] {
    std::this_thread::sleep_for(20ms);
    seconds = last.UnixSeconds() + 1;
  });
  const auto next = gen.NewID(kCtx);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->substr(0, 14), "20250101000000");
  EXPECT_GT(gen.Waited(), cut_short);
  // Holds because one thread at a time waits here; waits of several threads at once could add up
  // to more than the time elapsed.
  EXPECT_LE(gen.Waited(), std::chrono::steady_clock::now() - start);
}

TEST(GeneratorTest, GeneratorsDrawTheirOwnOrderForEverySecond) {
  const base::Instant second = at("2024-05-01T10:20:30Z");
  const base::Instant next_second = at("2024-05-01T10:20:31Z");
  base::Instant now = second;
  const auto clock = [&] { return now; };
  Generator a(clock, 1), b(clock, 2), a_again(clock, 1);
  const auto from_a = mint(a, 100);
  const auto from_b = mint(b, 100);
  // Chance alone would make one in common on average; a shared order, 100.
  EXPECT_LE(common(from_a, from_b), 5u);
  EXPECT_EQ(mint(a_again, 100), from_a);

  // The next second is another order.
  now = next_second;
  const auto later = mint(a, 100);
  std::vector<std::string> shifted;
  // Gives the earlier identifiers the later second's 14 digits, so that the four last digits alone
  // are compared; otherwise nothing could match.
  for (const std::string& id : from_a) shifted.push_back("20240501102031" + id.substr(14));
  EXPECT_LE(common(shifted, later), 5u);

  // Set back into the earlier second, it does not walk the order it used there.
  now = second;
  // The second is now below the last one used, so the epoch goes from 0 to 1, which changes the
  // hash behind start and step.
  const auto after_setback = mint(a, 100);
  for (const std::string& id : after_setback) EXPECT_EQ(id.substr(0, 14), "20240501102030");
  EXPECT_LE(common(from_a, after_setback), 5u);

  // Processes seed themselves at random.
  std::set<std::string> firsts;
  for (int i = 0; i < 4; ++i) {
    Generator g(clock);
    firsts.insert(*g.NewID(kCtx));
  }
  EXPECT_GT(firsts.size(), 1u);
}

TEST(GeneratorTest, NeverRepeatsWithinASecondAcrossThreads) {
  const base::Instant t = at("2024-05-01T10:20:30Z");
  Generator gen([&] { return t; });
  constexpr int kThreads = 8;
  // 8 × 1,000 = 8,000 stays below kPerSecond. Beyond 10,000 the fixed clock would leave the
  // threads waiting for ever.
  constexpr int kEach = 1000;
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // The block joins the threads before `got` is read. Each thread writes its own element of a
    // vector already sized, so no lock is needed.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { got[static_cast<std::size_t>(i)] = mint(gen, kEach); });
    }
  }
  std::set<std::string> all;
  for (const auto& ids : got) all.insert(ids.begin(), ids.end());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A clock the test sets by hand that can run a step right after a reading is
// taken: another thread minting while a caller holds its reading, made
// deterministic. Steps do not run inside a step.
struct SteppedClock {
  base::Instant now{};
  std::deque<std::function<void()>> after_read{};
  bool in_step = false;

  base::Instant Read() {
    const base::Instant t = now;
    if (!in_step && !after_read.empty()) {
      // Taken off the queue before it runs, because a step may mint and so call Read again. `t`
      // was copied earlier, so the caller gets a reading from before the step.
      const std::function<void()> step = std::move(after_read.front());
      after_read.pop_front();
      in_step = true;
      step();
      in_step = false;
    }
    return t;
  }
};

TEST(GeneratorTest, NoIdentifierRepeatsWhateverTheClockReads) {
  using Script = std::function<void(SteppedClock&, Generator&, std::vector<std::string>&)>;
  const auto add = [](std::vector<std::string>& ids, Generator& gen, int n) {
    // `mint` returns before anything is appended here, so a step that appends to the same `ids`
    // during the call puts its identifiers first.
    for (std::string& id : mint(gen, n)) ids.push_back(std::move(id));
  };
  // Moves the clock to `t` and mints `n` there.
  const auto at_then_mint = [&](SteppedClock& clock, Generator& gen, std::vector<std::string>& ids,
                                std::string_view t, int n) {
    clock.now = at(t);
    add(ids, gen, n);
  };
  struct Case {
    std::string_view name;
    Script script;
  };
  const Case cases[] = {
      {"a reading a second stale",
       [&](SteppedClock& clock, Generator& gen, std::vector<std::string>& ids) {
         clock.now = at("2024-05-01T10:20:30Z");
         // NewID loads the empty state and reads :30; the step then mints 300 at :31. The exchange
         // fails because the state has moved, and the retry reads :31 and takes count 301.
         clock.after_read.push_back([&] { at_then_mint(clock, gen, ids, "2024-05-01T10:20:31Z", 300); });
         add(ids, gen, 1);
         // Enough to show up a second order for :31, as two unrelated runs of 300 would share
         // about 300 × 300 / 10,000 = 9 identifiers.
         add(ids, gen, 300);
       }},
      {"a reading stale across two seconds",
       [&](SteppedClock& clock, Generator& gen, std::vector<std::string>& ids) {
         clock.now = at("2024-05-01T10:20:30Z");
         clock.after_read.push_back([&] { at_then_mint(clock, gen, ids, "2024-05-01T10:20:31Z", 300); });
         // Runs on the retry's reading, so the same call loses its exchange twice and takes count
         // 301 at :32 on the third try.
         clock.after_read.push_back([&] { at_then_mint(clock, gen, ids, "2024-05-01T10:20:32Z", 300); });
         add(ids, gen, 1);
         add(ids, gen, 300);
       }},
      {"a clock set back",
       [&](SteppedClock& clock, Generator& gen, std::vector<std::string>& ids) {
         at_then_mint(clock, gen, ids, "2024-05-01T10:20:30Z", 3);
         at_then_mint(clock, gen, ids, "2024-05-01T10:20:31Z", 3);
         // The epoch goes from 0 to 1 here. Moving on to :31 keeps it, so that second too gets
         // another order than on its first visit.
         at_then_mint(clock, gen, ids, "2024-05-01T10:20:30Z", 3);
         at_then_mint(clock, gen, ids, "2024-05-01T10:20:31Z", 3);
         at_then_mint(clock, gen, ids, "2024-05-01T10:20:32Z", 3);
       }},
      {"the repeated hour when summer time ends",
       [&](SteppedClock& clock, Generator& gen, std::vector<std::string>& ids) {
         at_then_mint(clock, gen, ids, "2026-10-25T02:00:00+02:00", 3);
         at_then_mint(clock, gen, ids, "2026-10-25T02:59:59+02:00", 3);
         // One real second after the reading above, yet the local time goes from 02:59:59 back to
         // 02:00:00, which NewID treats as a clock set back.
         at_then_mint(clock, gen, ids, "2026-10-25T02:00:00+01:00", 3);
         at_then_mint(clock, gen, ids, "2026-10-25T02:59:59+01:00", 3);
         at_then_mint(clock, gen, ids, "2026-10-25T03:00:00+01:00", 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SteppedClock clock;
    Generator gen([&] { return clock.Read(); }, 7);
    std::vector<std::string> ids;
    c.script(clock, gen, ids);
    // A step left over would mean that the race it stages was never run.
    EXPECT_TRUE(clock.after_read.empty());
    const std::set<std::string> distinct(ids.begin(), ids.end());
    EXPECT_EQ(distinct.size(), ids.size());
  }
}

}  // namespace
}  // namespace quorrel::infra::idgen
