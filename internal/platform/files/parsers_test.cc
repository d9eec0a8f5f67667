/*
 * Checks the date functions and ParseRange against tables of inputs and expected results. Each
 * loop puts the current input in a SCOPED_TRACE, so a failure tells which row it came from.
 * Expected ranges are pairs of first byte and length, as "bytes=500-999" giving {500, 500} shows.
 * The limits on the number of ranges are tested apart, with headers built by disjointRanges.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/platform/files/byte_range.h"
#include "internal/platform/files/http_date.h"

namespace quorrel::platform::files {
namespace {

using Kind = RangeRequest::Kind;
using namespace std::string_view_literals;

TEST(HTTPDateTest, FormatsIMFFixdate) {
  struct Case {
    int64_t seconds;
    std::string_view want;
  };
  // The edges: the first second allowed, a leap day in a century year, and the last second before
  // kHTTPDateLimit.
  const Case cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {kHTTPDateLimit - 1, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(FormatHTTPDate(c.seconds), c.want);
    EXPECT_EQ(ParseHTTPDate(c.want), c.seconds);
  }
}

TEST(HTTPDateTest, ParsesTheThreeFormsAndNothingElse) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  // The leap second equals 2017-01-01 00:00:00. 1900 has no 29 February because it divides by 100
  // but not by 400. The row with \0 needs the sv suffix: made from a plain literal, the view would
  // end before the NUL and hold a valid date.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Wed Nov 16 08:49:37 1994", 784975777},
      {"sun, 06 nov 1994 08:49:37 gmt", 784111777},
      {" \tSun, 06 Nov 1994 08:49:37 GMT ", 784111777},
      {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},  // the day name is not checked against the date
      {"Sun, 31 Dec 2016 23:59:60 GMT", 1483228800},  // a leap second
      {"", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 94 08:49:37 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Tue, 29 Feb 1900 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Apr 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 8:49:37 GMT", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT\0"sv, std::nullopt},
      {"1700000000", std::nullopt},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the text, so tabs and the NUL show up in a failure message.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(ParseHTTPDate(c.text), c.want);
  }
}

TEST(ParseRangeTest, Table) {
  struct Case {
    std::string_view header;
    uint64_t size;
    Kind kind;
    // Left empty in the rows that expect kUnsatisfiable or kIgnore, which thereby also check that
    // no ranges are returned.
    std::vector<ByteRange> ranges{};
  };
  // A range past the end is dropped if another can be met, but a syntax error anywhere, as in
  // "0-1,x", gives kIgnore for the whole header. Ends beyond the file are cut: 5-100 of 10 bytes
  // is 5 bytes from 5. Adjacent ranges merge only when some overlap: 3-3 lies in 0-4, so 5-9 joins
  // them as {0, 10}, while 0-1 and 2-3 stay apart.
  const Case cases[] = {
      {"bytes=0-499", 1000, Kind::kRanges, {{0, 500}}},
      {"bytes=500-999", 1000, Kind::kRanges, {{500, 500}}},
      {"bytes=-500", 1000, Kind::kRanges, {{500, 500}}},
      {"bytes=900-", 1000, Kind::kRanges, {{900, 100}}},
      {"bytes=0-0,-1", 1000, Kind::kRanges, {{0, 1}, {999, 1}}},
      {"BYTES=0-1", 10, Kind::kRanges, {{0, 2}}},
      {" bytes=0-1 , ,\t2-3 ", 10, Kind::kRanges, {{0, 2}, {2, 2}}},
      {"bytes=8-9,0-1", 10, Kind::kRanges, {{8, 2}, {0, 2}}},  // order kept without overlap
      {"bytes=0-4,2-6,10-12", 20, Kind::kRanges, {{0, 7}, {10, 3}}},
      {"bytes=5-9,0-4,3-3", 20, Kind::kRanges, {{0, 10}}},  // overlap: sorted, adjacent merged
      {"bytes=-2000", 1000, Kind::kRanges, {{0, 1000}}},
      {"bytes=5-100", 10, Kind::kRanges, {{5, 5}}},
      {"bytes=0-99999999999999999999999", 10, Kind::kRanges, {{0, 10}}},
      {"bytes=1000-,0-1", 1000, Kind::kRanges, {{0, 2}}},
      {"bytes=1000-", 1000, Kind::kUnsatisfiable},
      {"bytes=-0", 1000, Kind::kUnsatisfiable},
      {"bytes=99999999999999999999999-", 10, Kind::kUnsatisfiable},
      {"bytes=0-", 0, Kind::kUnsatisfiable},
      {"bytes=5-1", 10, Kind::kIgnore},
      {"bytes=a-b", 10, Kind::kIgnore},
      {"bytes=0-1,x", 10, Kind::kIgnore},
      {"bytes=", 10, Kind::kIgnore},
      {"bytes=,", 10, Kind::kIgnore},
      {"bytes", 10, Kind::kIgnore},
      {"bytes=1", 10, Kind::kIgnore},
      {"bytes=--1", 10, Kind::kIgnore},
      {"bytes=0 -1", 10, Kind::kIgnore},
      {"bytes =0-1", 10, Kind::kIgnore},
      {"items=0-1", 10, Kind::kIgnore},
      {"", 10, Kind::kIgnore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.header)));
    const RangeRequest got = ParseRange(c.header, c.size);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.ranges, c.ranges);
  }
}

// "0-0,2-2,4-4,...": `n` disjoint one-byte ranges.
std::string disjointRanges(std::size_t n, bool overlapping) {
  std::string out = "bytes=";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ",";
    // Steps of two leave a gap between ranges, so none can be merged; i % 2 repeats bytes 0 and 1
    // instead, four ranges being 0-0,1-1,0-0,1-1.
    const std::size_t at = overlapping ? i % 2 : 2 * i;
    out += std::to_string(at) + "-" + std::to_string(at);
  }
  return out;
}

TEST(ParseRangeTest, BoundsTheNumberOfRanges) {
  // The size must stay above 2 * kMaxRanges, the last position asked for in the second call, so
  // that each range lies inside the file.
  EXPECT_EQ(ParseRange(disjointRanges(kMaxRanges, false), 100000).ranges.size(), kMaxRanges);
  EXPECT_EQ(ParseRange(disjointRanges(kMaxRanges + 1, false), 100000).kind, Kind::kIgnore);
  // Many overlapping ranges collapse into what they cover.
  const RangeRequest merged = ParseRange(disjointRanges(kMaxRangeSpecs, true), 100000);
  EXPECT_EQ(merged.kind, Kind::kRanges);
  EXPECT_EQ(merged.ranges, (std::vector<ByteRange>{{0, 2}}));
  // This limit counts ranges as written: one more is refused although together they cover only two
  // bytes.
  EXPECT_EQ(ParseRange(disjointRanges(kMaxRangeSpecs + 1, true), 100000).kind, Kind::kIgnore);
}

}  // namespace
}  // namespace quorrel::platform::files
