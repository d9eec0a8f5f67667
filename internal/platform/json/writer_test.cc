#include "internal/platform/json/writer.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorrel::platform::json {
namespace {

std::string written(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

// Each byte sequence that needs more than copying, with what it becomes, is
// placed at every offset of a long plain text, so that it lands in every
// position of the writer's eight-byte steps and in the tail after them.
TEST(JSONWriterTest, EscapesAtEveryOffsetOfLongText) {
  const struct {
    std::string_view raw;
    std::string_view escaped;
  } cases[] = {
      {"<", "\\u003c"},       {">", "\\u003e"},       {"&", "\\u0026"},        {"\"", "\\\""},
      {"\\", "\\\\"},         {"\n", "\\n"},          {"\x01", "\\u0001"},     {"\x1f", "\\u001f"},
      {"\x7f", "\x7f"},       {"\xE2\x80\xA8", "\\u2028"}, {"\xE2\x80\xA9", "\\u2029"},
      {"\xC3\xA9", "\xC3\xA9"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xFF", "\\ufffd"},    {"\xC3", "\\ufffd"},    {std::string_view("\0", 1), "\\u0000"},
  };
  const std::string plain = "The quick brown fox jumps over the lazy dog 0123456789";
  for (const auto& c : cases) {
    for (size_t at = 0; at <= 20; ++at) {
      const std::string raw = plain.substr(0, at) + std::string(c.raw) + plain.substr(at);
      const std::string want =
          "\"" + plain.substr(0, at) + std::string(c.escaped) + plain.substr(at) + "\"";
      EXPECT_EQ(written(raw), want) << "escape of " << testing::PrintToString(std::string(c.raw)) << " at " << at;
    }
  }
  EXPECT_EQ(written(""), "\"\"");
  EXPECT_EQ(written(plain), "\"" + plain + "\"");
}

}  // namespace
}  // namespace quorrel::platform::json
