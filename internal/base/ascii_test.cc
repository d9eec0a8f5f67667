#include "internal/base/ascii.h"

#include <gtest/gtest.h>

namespace quorrel::base {
namespace {

TEST(AsciiTest, OnlyLettersFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"GZIP", "gzip", true},
      {"", "", true},
      {"gzip", "gzi", false},
      {"gzi", "gzip", false},
      // Neighbours of the letters differ from their lower-case by one bit too.
      {"@[\\]^", "`{|}~", false},
      // Bytes beyond ASCII are never letters, in any locale.
      {"\xC4", "\xE4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualsFold(c.a, c.b), c.equal) << '"' << c.a << "\" vs \"" << c.b << '"';
  }
  EXPECT_EQ(LowerCopy("Text/Event-STREAM \xC4"), "text/event-stream \xC4");
  EXPECT_EQ(LowerFirst("Address already in use"), "address already in use");
  EXPECT_EQ(LowerFirst(""), "");
}

}  // namespace
}  // namespace quorrel::base
