/*
 * Checks the form and stability of strong tags, the two conditional checks, and the joining of
 * repeated header lines. The conditional table runs each field through both checks against one
 * tag, so a weak tag shows up as a row where only If-None-Match succeeds.
 */
#include "internal/platform/http/entity_tag.h"

#include <gtest/gtest.h>

namespace quorrel::platform::http {
namespace {

TEST(EntityTagTest, StrongTagIsAQuotedHashOfTheBytes) {
  const std::string a = StrongEntityTag("[]\n");
  EXPECT_EQ(a.size(), 34u);
  EXPECT_EQ(a.front(), '"');
  EXPECT_EQ(a.back(), '"');
  // The search starts after the opening quote; a first mismatch at 33, the closing quote, proves
  // that positions 1 to 32 are all lowercase hexadecimal digits.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 1), 33u);
  EXPECT_EQ(StrongEntityTag("[]\n"), a);
  EXPECT_NE(StrongEntityTag("[] "), a);
  EXPECT_NE(StrongEntityTag(""), a);
  // Stable across processes and builds: instances must agree on tags.
  EXPECT_EQ(StrongEntityTag(""), "\"99aa06d3014798d86001c324468d497f\"");
}

TEST(EntityTagTest, ConditionalFieldsFollowTheirComparisonRules) {
  const std::string tag = "\"abc\"";
  struct Case {
    std::string_view field;
    bool none_match;  // If-None-Match: weak comparison, "*" for any
    bool match;       // If-Match: strong comparison, "*" for any existing
  };
  // The weak prefix is case-sensitive, so "w/" leaves a member that doesn't start with a quote and
  // is skipped. Only one exact "-gzip" ending is accepted after the whole tag text, so a shortened
  // tag, a doubled ending or capitals fail.
  const Case cases[] = {
      {"\"abc\"", true, true},
      {"W/\"abc\"", true, false},
      {"\"x\", \"abc\"", true, true},
      {"\"x\",W/\"abc\"", true, false},
      {" \t\"abc\" ", true, true},
      {"*", true, true},
      {" * ", true, true},
      {"\"abd\"", false, false},
      {"abc", false, false},
      {"\"abc", false, false},
      {"w/\"abc\"", false, false},
      {"\"a\"bc\"", false, false},
      {",,\"abc\",", true, true},
      {"", false, false},
      {"*, \"abc\"", true, true},
      // The gzip form of the same representation holds as the plain one.
      {"\"abc-gzip\"", true, true},
      {"W/\"abc-gzip\"", true, false},
      {"\"x\", \"abc-gzip\"", true, true},
      {"\"abc-br\"", false, false},
      {"\"ab-gzip\"", false, false},
      {"\"abc-gzip-gzip\"", false, false},
      {"\"abc-GZIP\"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.field));
    EXPECT_EQ(IfNoneMatchMatches(c.field, tag), c.none_match);
    EXPECT_EQ(IfMatchHolds(c.field, true, tag), c.match);
    // Existence is tested before the field is read, so even "*" fails here.
    EXPECT_FALSE(IfMatchHolds(c.field, false, tag));  // nothing holds for a missing todo
  }
}

TEST(EntityTagTest, ListFieldJoinsEveryLine) {
  HeaderMap h;
  h.Add("If-None-Match", "\"a\"");
  h.Add("Other", "x");
  // The different spelling of the name must still match, and the value's own comma is kept as it
  // is.
  h.Add("if-none-match", "\"b\", \"c\"");
  EXPECT_EQ(ListField(h, "If-None-Match"), "\"a\", \"b\", \"c\"");
  EXPECT_EQ(ListField(h, "If-Match"), "");
}

}  // namespace
}  // namespace quorrel::platform::http
