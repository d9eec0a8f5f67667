/*
 * Runs Authenticator against real files: tokens are minted and signed in the process, their file
 * lines or public keys are written under /tmp, loaded, and then presented as Authorization values.
 * Where signed tokens matter, the clock passed to Load replaces real time, so expiry is exact to
 * the second. The reload tests rewrite a file at the same path and call Reload, then check which
 * tokens are still accepted. The last test does this while other threads authenticate.
 */
#include "internal/platform/auth/authenticator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>
#include <fstream>

#include "internal/platform/auth/testing/signer.h"

namespace quorrel::platform::auth {
namespace {

using std::chrono::system_clock;

// Signed tokens below carry exp 1800000100, so at this moment they have 100 s left.
const system_clock::time_point kAt{std::chrono::seconds(1800000000)};

// Owns one file on disk for as long as the object lives. It must outlive each Load and Reload that
// reads its path.
class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    // mkstemp writes the final name over the X's, so this has to be a writable array, and path_ is
    // taken from it afterwards.
    char name[] = "/tmp/quorrel-auth-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    ::close(fd);
    path_ = name;
    Write(text);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // The temporary stream is flushed and closed at the end of the statement, so a Reload that
  // follows reads the whole text.
  void Write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(AuthenticatorTest, ChecksTheBearerFieldAgainstTokensAndSignedTokens) {
  const auto reader = MintToken("reader", Scope::kRead);
  const auto writer = MintToken("writer", Scope::kWrite);
  ASSERT_TRUE(reader && writer);
  // The file gets the minted `line`, while the client side of the test sends the `token`.
  const TempFile tokens(reader->line + "\n" + writer->line + "\n");
  const testing::Signer ed = testing::Signer::Ed25519();
  const TempFile keys(ed.PublicPEM());
  auto auth = Authenticator::Load({.tokens_file = tokens.path(), .jwt_keys_file = keys.path()}, [] { return kAt; });
  ASSERT_TRUE(auth.has_value()) << auth.error().text();
  const std::string jwt = ed.Sign(R"({"sub":"ana","exp":1800000100,"scope":"todos:read"})");

  struct Case {
    std::optional<std::string> header;
    Scope needed;
    std::expected<std::string, Refusal> want;  // the name, or the refusal
  };
  // The cases share one authenticator, so the signed token is already accepted once when it is
  // tried for kWrite. In the last case the 64-byte signature is 86 characters; one more makes 87,
  // a possible length, but the two bits left over from "x" (49, binary 110001) are 01 and not
  // zero, so decoding refuses it.
  const Case cases[] = {
      {std::nullopt, Scope::kRead, std::unexpected(Refusal::kMissing)},
      {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", Scope::kRead, std::unexpected(Refusal::kMissing)},
      {"Bearer", Scope::kRead, std::unexpected(Refusal::kInvalid)},
      {"Bearer ", Scope::kRead, std::unexpected(Refusal::kInvalid)},
      {"Bearer " + reader->token + " x", Scope::kRead, std::unexpected(Refusal::kInvalid)},
      {"Bearer " + reader->token.substr(1), Scope::kRead, std::unexpected(Refusal::kInvalid)},
      {"Bearer " + reader->token, Scope::kRead, "reader"},
      {"bEARER   " + reader->token, Scope::kRead, "reader"},
      {"Bearer " + reader->token, Scope::kWrite, std::unexpected(Refusal::kScope)},
      {"Bearer " + writer->token, Scope::kWrite, "writer"},
      {"Bearer " + jwt, Scope::kRead, "ana"},
      {"Bearer " + jwt, Scope::kWrite, std::unexpected(Refusal::kScope)},
      {"Bearer " + jwt + "x", Scope::kRead, std::unexpected(Refusal::kInvalid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    // A null pointer stands for a request without the field, which differs from a field with an
    // empty value.
    const auto got = (*auth)->Authenticate(c.header ? &*c.header : nullptr, c.needed);
    // This has to stop the test on a mismatch: below, the value or the error of both sides is
    // read, and reading the one not held is undefined.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->name, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error());
    }
  }
}

TEST(AuthenticatorTest, ReloadSwapsTokensAndKeepsThemOnABadFile) {
  const auto first = MintToken("first", Scope::kWrite);
  const auto second = MintToken("second", Scope::kWrite);
  ASSERT_TRUE(first && second);
  const TempFile tokens(first->line + "\n");
  auto auth = Authenticator::Load({.tokens_file = tokens.path()});
  ASSERT_TRUE(auth.has_value());
  const std::string bearer_first = "Bearer " + first->token;
  const std::string bearer_second = "Bearer " + second->token;
  EXPECT_TRUE((*auth)->Authenticate(&bearer_first, Scope::kWrite).has_value());

  tokens.Write(second->line + "\nbroken line\n");
  const base::Status bad = (*auth)->Reload();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), tokens.path() + ":2: want NAME SCOPE SHA256HEX");
  EXPECT_TRUE((*auth)->Authenticate(&bearer_first, Scope::kWrite).has_value());
  EXPECT_FALSE((*auth)->Authenticate(&bearer_second, Scope::kWrite).has_value());

  tokens.Write(second->line + "\n");
  // A reload replaces the set and does not merge into it: `first` is no longer in the file and is
  // refused.
  ASSERT_TRUE((*auth)->Reload().has_value());
  EXPECT_FALSE((*auth)->Authenticate(&bearer_first, Scope::kWrite).has_value());
  EXPECT_TRUE((*auth)->Authenticate(&bearer_second, Scope::kWrite).has_value());
}

TEST(AuthenticatorTest, SecretFileLosesOneTrailingLineFeed) {
  // 40 bytes clear the 32-byte minimum. The file holds 41, while the signer uses 40, so the token
  // passes only if the line feed is dropped.
  const std::string secret(40, 's');
  const TempFile file(secret + "\n");
  auto auth = Authenticator::Load({.jwt_secret_file = file.path()}, [] { return kAt; });
  ASSERT_TRUE(auth.has_value()) << auth.error().text();
  const std::string bearer =
      "Bearer " + testing::Signer::Secret(secret).Sign(R"({"sub":"ci","exp":1800000100,"scope":"todos:write"})");
  const auto got = (*auth)->Authenticate(&bearer, Scope::kWrite);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "ci");

  // Nothing is left of this file once its line feed is dropped, and Load must report that by path.
  const TempFile empty("\n");
  auto none = Authenticator::Load({.jwt_secret_file = empty.path()});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), empty.path() + ": an empty secret");
}

// An accepted signed token is remembered; its expiry, and a reload of the
// keys, still apply to it.
TEST(AuthenticatorTest, RememberedSignedTokensStillExpireAndGoWithTheirKeys) {
  // Both keys are of one type, so after the swap the new key still fits the token's algorithm and
  // the refusal comes from the signature.
  const testing::Signer old_key = testing::Signer::Ed25519();
  const testing::Signer new_key = testing::Signer::Ed25519();
  const TempFile keys(old_key.PublicPEM());
  // The clock captures this by reference, so assigning to it moves time for the loaded
  // authenticator.
  system_clock::time_point now = kAt;
  auto auth = Authenticator::Load({.jwt_keys_file = keys.path()}, [&now] { return now; });
  ASSERT_TRUE(auth.has_value()) << auth.error().text();
  // exp is kAt + 100 s; the leeway adds 60.
  const std::string bearer =
      "Bearer " + old_key.Sign(R"({"sub":"ana","exp":1800000100,"scope":"todos:write"})");
  // Only a signature still to be checked is worth a thread of its own.
  EXPECT_TRUE((*auth)->NeedsSignatureCheck(&bearer));
  // No key of its algorithm, or not a token at all: refused at once.
  const std::string other_alg = "Bearer " + testing::Signer::P256().Sign(R"({"sub":"ana","exp":1800000100})");
  // This has the two dots of a signed token, but its header "a" is one character, a length that
  // base64url never has.
  const std::string malformed = "Bearer a.b.c";
  for (const std::string* cheap : {&other_alg, &malformed}) EXPECT_FALSE((*auth)->NeedsSignatureCheck(cheap));
  // The first round checks the signature and later ones can use the remembered result, which the
  // next line confirms.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE((*auth)->Authenticate(&bearer, Scope::kWrite).has_value());
  EXPECT_FALSE((*auth)->NeedsSignatureCheck(&bearer));

  // 100 + 60 = 160 is the last second accepted, since the limit itself still counts; 161 is past
  // it.
  now = kAt + std::chrono::seconds(160);
  EXPECT_TRUE((*auth)->Authenticate(&bearer, Scope::kRead).has_value());
  now = kAt + std::chrono::seconds(161);
  const auto late = (*auth)->Authenticate(&bearer, Scope::kRead);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), Refusal::kExpired);

  // With the clock back, the token is accepted again just before the reload, so the refusal that
  // follows is due to the key and not to time.
  now = kAt;
  EXPECT_TRUE((*auth)->Authenticate(&bearer, Scope::kRead).has_value());
  keys.Write(new_key.PublicPEM());
  ASSERT_TRUE((*auth)->Reload().has_value());
  const auto after = (*auth)->Authenticate(&bearer, Scope::kRead);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), Refusal::kInvalid);
}

// Requests checked while the credentials are reloaded see the old set or the
// new one whole: a token both admit never fails, and signed tokens are
// remembered from several threads at once.
TEST(AuthenticatorTest, ChecksRunWhileReloadsSwapTheCredentials) {
  // `both` is in each version of the file, whereas `a` and `b` take turns.
  const auto both = MintToken("both", Scope::kWrite);
  const auto a = MintToken("a", Scope::kWrite);
  const auto b = MintToken("b", Scope::kWrite);
  ASSERT_TRUE(both && a && b);
  const TempFile tokens(both->line + "\n" + a->line + "\n");
  const testing::Signer ed = testing::Signer::Ed25519();
  const TempFile keys(ed.PublicPEM());
  auto auth = Authenticator::Load({.tokens_file = tokens.path(), .jwt_keys_file = keys.path()}, [] { return kAt; });
  ASSERT_TRUE(auth.has_value()) << auth.error().text();
  const std::string bearer_both = "Bearer " + both->token;
  std::vector<std::string> signed_tokens;
  // Distinct subjects give distinct texts, hence eight separate entries to remember.
  for (int i = 0; i < 8; ++i) {
    signed_tokens.push_back("Bearer " + ed.Sign(R"({"sub":"s)" + std::to_string(i) +
                                                R"(","exp":1800000100,"scope":"todos:write"})"));
  }
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> checkers;
  for (int t = 0; t < 3; ++t) {
    // The threads use the locals by reference, so they must be joined before those go out of
    // scope.
    checkers.emplace_back([&] {
      while (!done.load()) {
        if (!(*auth)->Authenticate(&bearer_both, Scope::kWrite)) ++failures;
        for (const std::string& bearer : signed_tokens) {
          if (!(*auth)->Authenticate(&bearer, Scope::kWrite)) ++failures;
        }
      }
    });
  }
  // Even rounds write `b` and odd ones `a`; as the file starts with `a`, each reload brings a
  // change. Writing and reloading share this thread, so Reload does not meet a half-written file.
  for (int i = 0; i < 50; ++i) {
    tokens.Write(both->line + "\n" + (i % 2 == 0 ? b : a)->line + "\n");
    ASSERT_TRUE((*auth)->Reload().has_value());
  }
  // Each checker finishes its current round before it sees this, and the count is read after all
  // have been joined.
  done = true;
  for (std::thread& t : checkers) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quorrel::platform::auth
