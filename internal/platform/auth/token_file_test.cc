/*
 * Tests the token file from text to lookup: parsing lines of name, scope and digest, finding an
 * entry by a presented token, minting new tokens, and the unpadded base64url coding those tokens
 * use. Lines hold SHA-256 digests, so a test hashes a token to write its line and hands the bare
 * token to Find. The minting test closes the loop by feeding the minted line back through Parse.
 */
#include "internal/platform/auth/token_file.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/platform/auth/base64url.h"

namespace quorrel::platform::auth {
namespace {

// SHA-256 of the token "alice" in lower-case hex, as the first test checks.
constexpr std::string_view kAliceDigest = "2bd806c97f0e00af1a1fc3328fa763a9269723c8db8fac4f93af71db186d6e90";

TEST(TokenFileTest, ParsesLinesCommentsAndBlanks) {
  const std::string text = std::string("# the team\n\n  \t\nalice read ") + std::string(kAliceDigest) +
                           "\r\n\tbob\twrite   " + HexDigest(SHA256("b")) + "  # not a comment\n";
  auto set = TokenSet::Parse(text, "tokens");
  // A '#' after the three fields makes a fourth field: refused.
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "tokens:5: want NAME SCOPE SHA256HEX");

  // Cutting before the trailing comment also drops the final newline, so the last line must parse
  // unterminated.
  set = TokenSet::Parse(text.substr(0, text.find("  # not")), "tokens");
  ASSERT_TRUE(set.has_value()) << set.error().text();
  ASSERT_EQ(set->entries().size(), 2u);
  EXPECT_EQ(HexDigest(SHA256("alice")), kAliceDigest);
  const TokenSet::Entry* alice = set->Find("alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->name, "alice");
  EXPECT_EQ(alice->scope, Scope::kRead);
  // Find takes the token, not the name: bob's line was built from the digest of "b".
  const TokenSet::Entry* bob = set->Find("b");
  ASSERT_NE(bob, nullptr);
  EXPECT_EQ(bob->scope, Scope::kWrite);
  EXPECT_EQ(set->Find("alic"), nullptr);
  EXPECT_EQ(set->Find(""), nullptr);
  EXPECT_EQ(set->Find(kAliceDigest), nullptr);  // the digest is not the token
}

TEST(TokenFileTest, RefusesMalformedLinesNamingOnlyFileAndLine) {
  const std::string digest(kAliceDigest);
  struct Case {
    std::string line;
    std::string error;
  };
  // The three digest cases separate length from alphabet: the first has 63 digits, the other two
  // have 64 characters but end in an upper-case or a non-hex one.
  const Case cases[] = {
      {"alice read", "want NAME SCOPE SHA256HEX"},
      {"alice read " + digest + " extra", "want NAME SCOPE SHA256HEX"},
      {"alice admin " + digest, "the scope of alice must be read or write"},
      {"alice Read " + digest, "the scope of alice must be read or write"},
      {"alice read " + digest.substr(1), "the digest of alice must be 64 lower-case hexadecimal digits"},
      {"alice read " + digest.substr(1) + "A", "the digest of alice must be 64 lower-case hexadecimal digits"},
      {"alice read " + digest.substr(1) + "g", "the digest of alice must be 64 lower-case hexadecimal digits"},
      {"al\xc3\xa9 read " + digest, "the name must be visible ASCII characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const auto set = TokenSet::Parse("# first\nbob write " + digest + "\n" + c.line + "\n", "/etc/quorrel/tokens");
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().text(), "/etc/quorrel/tokens:3: " + c.error);
  }
}

TEST(TokenFileTest, EmptyFileAdmitsNobody) {
  const auto set = TokenSet::Parse("# nobody yet\n", "tokens");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->Find("anything"), nullptr);
}

TEST(TokenFileTest, LoadNamesAMissingFile) {
  const auto set = TokenSet::Load("/nonexistent/tokens");
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error().text(), "/nonexistent/tokens: No such file or directory");
}

TEST(TokenFileTest, MintedTokensAreFreshAndAdmittedByTheirLine) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto minted = MintToken("ci-bot", Scope::kWrite);
    ASSERT_TRUE(minted.has_value());
    // Without padding, 32 bytes need ceil(256 / 6) = 43 characters.
    EXPECT_EQ(minted->token.size(), 43u);  // 256 bits
    const auto raw = Base64URLDecode(minted->token);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->size(), 32u);
    EXPECT_TRUE(seen.insert(minted->token).second);
    auto set = TokenSet::Parse(minted->line, "minted");
    ASSERT_TRUE(set.has_value()) << set.error().text();
    const TokenSet::Entry* entry = set->Find(minted->token);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, "ci-bot");
    EXPECT_EQ(entry->scope, Scope::kWrite);
  }
  // A blank in the name would split the line into four fields and an empty name would leave two,
  // so neither line could be parsed back.
  EXPECT_FALSE(MintToken("two words", Scope::kRead).has_value());
  EXPECT_FALSE(MintToken("", Scope::kRead).has_value());
}

TEST(Base64URLTest, RoundTripsAndRefusesOtherAlphabets) {
  for (std::size_t n = 0; n < 40; ++n) {
    std::string bytes;
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>((i * 97 + n) & 0xff);
    const std::string text = Base64URLEncode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(Base64URLDecode(text), bytes);
  }
  // One character carries 6 bits, too few for a byte. "YR" carries 12: eight make the byte 'a' and
  // the last four are 0001, where "YQ" would leave zeros.
  const std::string_view bad[] = {"a", "ab+c", "ab/c", "abc=", "ab c", "YR"};  // "YR": bits left over
  for (const std::string_view text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Base64URLDecode(text).has_value());
  }
}

}  // namespace
}  // namespace quorrel::platform::auth
