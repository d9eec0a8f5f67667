#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/auth/credential.h"
#include "internal/platform/auth/jwt.h"
#include "internal/platform/auth/token_file.h"

namespace quorrel::platform::auth {

// Where the credentials come from; an empty path means none of that kind.
struct Sources {
  std::string tokens_file{};      // a token file (see TokenSet)
  std::string jwt_keys_file{};    // JWKS or PEM public keys (see JWTVerifier)
  std::string jwt_secret_file{};  // an HS256 secret
  JWTOptions jwt{};
};

// Checks the bearer credential of a request against a token file, signed
// tokens, or both. Tokens with the form of a signed token go to the
// signature check (when keys are configured), others to the token file.
// Signed tokens accepted lately are remembered, by the SHA-256 of their
// text, until they expire or the credentials are reloaded: a client sends
// the same token with every request, and checking a signature costs tens of
// microseconds where the digest costs one.
//
// Thread-safe: Authenticate may run on many threads at once, and alongside
// Reload, which swaps the credentials in whole.
class Authenticator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Reads the files of `sources`, at least one of which is set. Fails,
  // naming the file (and line), when one cannot be read or is malformed.
  [[nodiscard]] static base::Result<std::unique_ptr<Authenticator>> Load(Sources sources, Clock now = {});

  // Checks `authorization`, the value of the request's Authorization field
  // (nullptr when it has none), for a request needing `needed`:
  //   kMissing  no field, or one with another scheme than Bearer (whose
  //             name is compared without letter case);
  //   kInvalid  a Bearer field without exactly one token, an unknown token,
  //             a signed token with a bad signature, issuer or audience;
  //   kExpired  a signed token outside its period of validity;
  //   kScope    a credential whose scope is below `needed`.
  std::expected<Identity, Refusal> Authenticate(const std::string* authorization, Scope needed) const;

  // Whether Authenticate would check a signature for `authorization`: a
  // signed token not remembered that names a key there is. Such checks
  // cost tens of microseconds, the rest about one. May be wrong when a
  // reload or another request comes between, which costs only time.
  bool NeedsSignatureCheck(const std::string* authorization) const;

  // Reads the files again. On success the new credentials apply to the
  // requests checked from then on; on failure the ones in use stay, and the
  // error names the file (and line) without quoting it.
  [[nodiscard]] base::Status Reload();

  // One line for each key of the key file in use that was skipped, naming
  // the file, the key and why (see JWTVerifier::skipped()).
  std::vector<std::string> Skipped() const;

 private:
  // Signed tokens accepted, by digest, with the last moment each is
  // accepted; bounded by kMaxRemembered (all are forgotten when full).
  class Remembered {
   public:
    static constexpr std::size_t kMaxRemembered = 4096;
    std::optional<Identity> Find(const Digest& digest, std::chrono::system_clock::time_point now) const;
    void Add(const Digest& digest, const Identity& identity, std::chrono::system_clock::time_point valid_until);

   private:
    struct Entry {
      Identity identity;
      std::chrono::system_clock::time_point valid_until;
    };
    struct DigestHash {
      std::size_t operator()(const Digest& d) const noexcept;
    };
    mutable std::mutex mu_;
    std::unordered_map<Digest, Entry, DigestHash> entries_;
  };
  struct Credentials {
    std::optional<TokenSet> tokens;
    std::optional<JWTVerifier> jwt;
    mutable Remembered remembered;
  };
  Authenticator(Sources sources, Clock now, std::shared_ptr<const Credentials> credentials);
  static base::Result<std::shared_ptr<const Credentials>> read(const Sources& sources);
  // The token of a Bearer field, or why there is none.
  static std::expected<std::string_view, Refusal> bearerToken(const std::string* authorization);
  std::shared_ptr<const Credentials> current() const;

  const Sources sources_;
  const Clock now_;
  mutable std::mutex mu_;  // guards credentials_, held only to copy or swap it
  std::shared_ptr<const Credentials> credentials_;
};

}  // namespace quorrel::platform::auth
