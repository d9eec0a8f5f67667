#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/auth/credential.h"

namespace quorrel::platform::auth {

using Digest = std::array<unsigned char, 32>;

// The SHA-256 of `text`.
Digest SHA256(std::string_view text);
// `digest` as 64 lower-case hexadecimal digits.
std::string HexDigest(const Digest& digest);

// The bearer tokens a token file names. The file holds one token a line,
// `NAME SCOPE SHA256HEX` separated by blanks (spaces or tabs): a name of
// visible ASCII characters, the scope `read` or `write`, and the lower-case
// hexadecimal SHA-256 of the token's text; the file never holds a token
// itself. Lines that are blank or start with '#' (after blanks) are skipped.
//
// Immutable once built; thread-safe.
class TokenSet {
 public:
  struct Entry {
    std::string name{};
    Scope scope = Scope::kRead;
    Digest digest{};
  };

  // Parses the text of a token file. Fails on the first malformed line with
  // "<source>:<line>: <what is wrong>", never quoting the line. A file
  // without any token is not an error: it lets nobody in.
  [[nodiscard]] static base::Result<TokenSet> Parse(std::string_view text, std::string_view source);
  // Reads and parses the file at `path`; fails naming it when it can't be read.
  [[nodiscard]] static base::Result<TokenSet> Load(const std::string& path);

  // The entry of `token`, or nullptr. Hashes the token once and compares
  // the digest with every entry in constant time, so that the time taken
  // tells nothing of which entry, or how much of one, matched.
  const Entry* Find(std::string_view token) const;

  const std::vector<Entry>& entries() const noexcept { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// A fresh token: 256 random bits from the system's generator, in URL-safe
// base64 (43 characters), and the line of the token file that admits it
// with `name` and `scope`. Fails when the random generator fails, or when
// the name is empty or has characters outside visible ASCII.
struct MintedToken {
  std::string token{};
  std::string line{};
};
[[nodiscard]] base::Result<MintedToken> MintToken(std::string_view name, Scope scope);

// Reads a whole file, failing with "<path>: <reason>". The text may hold a
// secret: nothing quotes it.
[[nodiscard]] base::Result<std::string> ReadSecretFile(const std::string& path);

}  // namespace quorrel::platform::auth
