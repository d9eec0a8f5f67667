/*
 * Checks instants through their text form and Unix numbers, then the padding helper and context
 * cancellation. The round-trip table parses with ParseRFC3339 and prints with FormatRFC3339, so a
 * change in either shows as a different string. The tests share no state and can run in any order.
 */
#include "internal/base/instant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace quorrel::base {
namespace {

TEST(InstantTest, RFC3339RoundTrip) {
  struct Case {
    std::string_view in;
    std::string_view out;  // empty: same as in
  };
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", ""},
      {"2024-05-01T10:00:00.5+02:00", ""},
      {"2024-05-01T10:00:00.123456789-05:30", ""},
      {"2024-05-01T10:00:00.120000000Z", "2024-05-01T10:00:00.12Z"},
      {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z"},
      {"0001-01-01T00:00:00Z", ""},
      {"2024-02-29T23:59:59Z", ""},
      {"9999-12-31T23:59:59.999999999-23:59", ""},
  };
  // The last row falls in year 10000 once moved to UTC (23:59:59 plus 23:59 is 23:58:59 the next
  // day), yet prints four year digits because formatting uses the instant's own zone.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(FormatRFC3339(*t), c.out.empty() ? c.in : c.out);
  }
  // Years past four digits are written in full.
  const Instant far = Instant::FromCivil({.year = 12345, .month = 6, .day = 7, .hour = 8, .minute = 9, .second = 10}, 0, 0);
  EXPECT_EQ(FormatRFC3339(far), "12345-06-07T08:09:10Z");
}

TEST(InstantTest, RejectsWhatIsNotRFC3339) {
  // February 29 fails here for 2023 but round-trips above for 2024, so the day limit must follow
  // the year. Second 60 is refused too, which leaves leap seconds no accepted form.
  for (std::string_view in : {"", "2024-05-01", "2024-05-01 10:00:00Z", "2024-05-01T10:00:00",
                              "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z",
                              "2024-05-01T10:00:00.Z", "2024-05-01T10:00:00Zx", "2024-05-01T10:00:00+0200",
                              "not a time", "2024-05-01T10:00:60Z"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseRFC3339(in).has_value());
  }
}

TEST(InstantTest, ZeroIsOnlyYearOneUTC) {
  EXPECT_TRUE(Instant().IsZero());
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
  // Midnight at +01:00 is 23:00 UTC of the day before, one hour earlier than the zero instant.
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00+01:00")->IsZero());
  EXPECT_FALSE(ParseRFC3339("0001-01-01T00:00:00.000000001Z")->IsZero());
  EXPECT_FALSE(Instant::FromUnix(0, 0).IsZero());
}

TEST(InstantTest, OffsetChangesOnlyTheShownClock) {
  const auto a = *ParseRFC3339("2024-05-01T10:00:00+05:45");
  const auto b = *ParseRFC3339("2024-05-01T04:15:00Z");
  EXPECT_EQ(a, b);
  EXPECT_EQ(FormatRFC3339(a.UTC()), "2024-05-01T04:15:00Z");
  EXPECT_EQ(a.UnixMilli(), b.UnixMilli());
}

TEST(InstantTest, UnixMilliDropsSubMillisecondFraction) {
  EXPECT_EQ(Instant::FromUnix(1, 999999).UnixMilli(), 1000);
  EXPECT_EQ(Instant::FromUnix(1, 1000000).UnixMilli(), 1001);
  // Nanos count forward from the second even before 1970: -1 * 1000 + 500 = -500.
  EXPECT_EQ(Instant::FromUnix(-1, 500000000).UnixMilli(), -500);
}

// The sign takes one place of the width, so -5 at width 4 gets two zeros. The magnitude of
// INT64_MIN does not fit in int64_t.
TEST(InstantTest, AppendPaddedFillsToWidthAfterTheSign) {
  const struct {
    int64_t value;
    int width;
    std::string_view want;
  } cases[] = {
      {0, 2, "00"},
      {7, 4, "0007"},
      {2025, 4, "2025"},
      {123456, 2, "123456"},
      {-5, 4, "-005"},
      {202512141030000001, 18, "202512141030000001"},
      {INT64_MIN, 4, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendPadded(out, c.value, c.width);
    EXPECT_EQ(out, "x" + std::string(c.want)) << c.value << " width " << c.width;
  }
}

TEST(ContextTest, ReportsCancellationAndDeadline) {
  EXPECT_TRUE(Context::Background().Err().has_value());
  {
    CancelScope scope(std::chrono::hours(1));
    EXPECT_TRUE(scope.ctx().Err().has_value());
    scope.Cancel();
    ASSERT_FALSE(scope.ctx().Err().has_value());
    EXPECT_TRUE(Is(scope.ctx().Err().error(), ErrCanceled()));
    EXPECT_EQ(scope.ctx().Err().error().text(), "context canceled");
  }
  // With a zero timeout the deadline has passed by the first check, without Cancel or a sleep.
  CancelScope expired(std::chrono::seconds(0));
  ASSERT_FALSE(expired.ctx().Err().has_value());
  EXPECT_EQ(expired.ctx().Err().error().text(), "context deadline exceeded");
}

}  // namespace
}  // namespace quorrel::base
