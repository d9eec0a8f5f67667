#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/auth/credential.h"

namespace quorrel::platform::auth {

// How signed tokens are checked beyond their signature.
struct JWTOptions {
  // When not empty, the `iss` claim must equal it.
  std::string issuer{};
  // When not empty, the `aud` claim must equal it, or be an array holding it.
  std::string audience{};
  // The claim holding the scopes: a string of space-separated scopes, or an
  // array of them. `todos:write` allows everything, `todos:read` reading.
  std::string scope_claim = "scope";
  // Clocks of issuers and of this host differ by this much at most: a token
  // is taken until `exp` + leeway, and from `nbf` - leeway.
  std::chrono::seconds leeway{60};
};

// Checks JSON Web Tokens in compact form (JWS), signed with RS256, RS384,
// RS512, PS256, PS384 or PS512 (RSA keys of 2048 bits or more), ES256
// (P-256), ES384 (P-384), ES512 (P-521), EdDSA (Ed25519, also named
// `Ed25519`) or HS256 (a shared secret of 32 bytes or more). The token's
// `alg` must be one of those and match the type of the key that checks it,
// and the key's own `alg` when its JWK names one: `none`, other algorithms
// and an HMAC made with a public key are refused. A `kid` in the token's header
// selects the keys with that `kid` (or none). The token must hold `exp`;
// `nbf` is checked when present.
//
// Immutable once built; thread-safe.
class JWTVerifier {
 public:
  // Builds a verifier from the text of a key file, a JWKS (`{"keys":[...]}`
  // with keys of kty RSA, EC with crv P-256, P-384 or P-521, or OKP with crv
  // Ed25519) or PEM public keys (one or more), and from a shared secret.
  // Either may be empty, not both. Keys it does not use are skipped, each
  // with a line in skipped(): of other types or curves, RSA keys of fewer
  // than 2048 bits, JWKs whose `use` is not "sig", whose `key_ops` lack
  // "verify", or whose `alg` it does not check or that does not suit their
  // type. Fails naming `keys_source` when the text holds no key it uses, or
  // a key it would use that cannot be read; never quotes the secret.
  [[nodiscard]] static base::Result<JWTVerifier> Make(std::string_view keys_text, std::string_view keys_source,
                                                      std::string_view secret, JWTOptions options);
  // Reads the files (each optional, not both empty) and builds the
  // verifier. A trailing line feed of the secret file is not part of the
  // secret.
  [[nodiscard]] static base::Result<JWTVerifier> Load(const std::string& keys_file, const std::string& secret_file,
                                                      JWTOptions options);

  JWTVerifier(JWTVerifier&&) noexcept;
  JWTVerifier& operator=(JWTVerifier&&) noexcept;
  ~JWTVerifier();

  // The identity `token` carries (`sub`, and the scope from its scopes),
  // or why it is refused at `now`: kExpired outside its period of validity,
  // kInvalid for anything else (malformed, a bad signature, a wrong issuer
  // or audience). When accepted and `valid_until` is not null, sets it to
  // the last moment the token is accepted (`exp` and the leeway).
  std::expected<Identity, Refusal> Verify(std::string_view token, std::chrono::system_clock::time_point now,
                                          std::chrono::system_clock::time_point* valid_until = nullptr) const;

  // Whether Verify would check a signature of `token`: false when it is
  // refused without one (malformed, an algorithm not checked, no key of
  // its algorithm and `kid`). Costs a small fraction of a signature check.
  bool MayVerify(std::string_view token) const;

  // The keys read, for tests and logs.
  std::size_t key_count() const noexcept;
  // One line for each key skipped, naming the file, the key and why.
  const std::vector<std::string>& skipped() const noexcept;

 private:
  struct Keys;
  explicit JWTVerifier(std::unique_ptr<Keys> keys);
  std::unique_ptr<Keys> keys_;
};

// Whether `token` has the form of a signed token (three parts joined by
// dots), as opposed to an opaque token of a token file.
bool LooksLikeJWT(std::string_view token) noexcept;

}  // namespace quorrel::platform::auth
