#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace quorrel::platform::auth::testing {

// A key pair made on the spot (or a shared secret) that signs JSON Web
// Tokens, for tests. Each aborts the test binary if OpenSSL fails.
class Signer {
 public:
  // `alg` is RS256, RS384, RS512, PS256, PS384 or PS512.
  static Signer RSA(int bits = 2048, std::string alg = "RS256");
  static Signer P256();
  // `curve` is P-256, P-384 or P-521, signing ES256, ES384 or ES512.
  static Signer EC(std::string curve);
  // `alg` is EdDSA or Ed25519.
  static Signer Ed25519(std::string alg = "EdDSA");
  static Signer Secret(std::string secret);

  Signer(Signer&&) noexcept;
  Signer& operator=(Signer&&) noexcept;
  ~Signer();

  // The JWS algorithm it signs with, such as "RS256" or "HS256".
  const std::string& alg() const;
  // The public key as PEM (empty for a secret).
  std::string PublicPEM() const;
  // The public key as a JWK object (empty for a secret), with `kid` when not empty.
  std::string JWK(std::string_view kid = "") const;

  // A compact token of `claims` (a JSON object's text), its header
  // {"alg":…,"typ":"JWT"} with "kid" when not empty.
  std::string Sign(std::string_view claims, std::string_view kid = "") const;
  // A compact token of `header` and `claims` as given.
  std::string SignRaw(std::string_view header, std::string_view claims) const;

 private:
  struct Key;
  explicit Signer(std::unique_ptr<Key> key);
  // The bytes of a coordinate of an EC key.
  int half() const;
  std::unique_ptr<Key> key_;
};

// An HS256 token of `header` and `claims` made with `secret` as the key:
// what an attacker makes with a public key to confuse a verifier.
std::string HMACToken(std::string_view secret, std::string_view header, std::string_view claims);

// The text of a JWKS of the given JWK objects.
std::string JWKS(std::initializer_list<std::string> jwks);

}  // namespace quorrel::platform::auth::testing
