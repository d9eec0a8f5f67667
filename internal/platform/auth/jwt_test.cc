/*
 * Signs tokens with freshly generated keys and checks what JWTVerifier makes of them. Key text or
 * a secret goes through Make, the verifier that comes back is handed tokens, and the refusal or
 * the scope is compared with the expected one; the test of unusable key files stops at Make and
 * compares its error text. Payloads come from claims(), signatures from Signer, and the time is
 * always kAt, so results do not depend on the host's clock. Refused tokens are mostly built to
 * differ from a good one in a single respect, so that one rule decides.
 */
#include "internal/platform/auth/jwt.h"

#include <gtest/gtest.h>

#include "internal/platform/auth/base64url.h"
#include "internal/platform/auth/testing/signer.h"

namespace quorrel::platform::auth {
namespace {

using testing::Signer;
using std::chrono::system_clock;

// Seconds since the Unix epoch. Expiry times are written relative to it, which makes the leeway
// boundaries exact to the second.
constexpr int64_t kNow = 1800000000;
const system_clock::time_point kAt{std::chrono::seconds(kNow)};
// Exactly 32 characters, the shortest secret that Make takes for HS256.
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Writes the payload as text. `extra` is spliced in after a comma, so it must be JSON members
// without braces; when it is empty the result is {"sub":"ana","exp":1800000300}.
std::string claims(std::string_view extra, int64_t exp = kNow + 300) {
  std::string out = R"({"sub":"ana","exp":)" + std::to_string(exp);
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// Leaves the leeway at its default of 60 seconds, on which the cases at 59 and 61 seconds rely.
JWTOptions strict() {
  return JWTOptions{.issuer = "https://id.example", .audience = "quorrel", .scope_claim = "scope"};
}

// Satisfies strict() and grants writing, with 300 seconds left at kAt.
const std::string kGood = claims(R"("iss":"https://id.example","aud":"quorrel","scope":"todos:write")");

std::string b64(std::string_view text) {
  return Base64URLEncode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

// An empty refusal means the token was accepted, and only then does scope carry a result.
struct Outcome {
  std::optional<Refusal> refusal{};
  Scope scope = Scope::kNone;
};

// Reduces a call of Verify to what the tables compare. The name and `valid_until` are checked
// here, so every accepted token must have the subject "ana" and a last moment not before kAt. An
// `exp` of kNow - 59 still passes: with the leeway it ends at kNow + 1.
Outcome verify(const JWTVerifier& v, const std::string& token) {
  system_clock::time_point valid_until;
  const auto got = v.Verify(token, kAt, &valid_until);
  if (!got) return {.refusal = got.error()};
  EXPECT_EQ(got->name, "ana");
  EXPECT_GE(valid_until, kAt);
  return {.scope = got->scope};
}

// Every kind of key, read from a JWKS, from PEM, and (HS256) from a secret.
TEST(JWTTest, AcceptsOnlyGoodTokensOfEveryKeyType) {
  // Filled by push_back because a Signer can be moved but not copied, and an initializer list
  // would copy its elements.
  std::vector<Signer> signers;
  signers.push_back(Signer::RSA());
  signers.push_back(Signer::RSA(2048, "RS384"));
  signers.push_back(Signer::RSA(2048, "RS512"));
  signers.push_back(Signer::RSA(2048, "PS256"));
  signers.push_back(Signer::RSA(2048, "PS384"));
  signers.push_back(Signer::RSA(2048, "PS512"));
  signers.push_back(Signer::P256());
  signers.push_back(Signer::EC("P-384"));
  signers.push_back(Signer::EC("P-521"));
  signers.push_back(Signer::Ed25519());
  signers.push_back(Signer::Ed25519("Ed25519"));
  signers.push_back(Signer::Secret(kSecret));
  for (const Signer& signer : signers) {
    for (const bool pem : {false, true}) {
      SCOPED_TRACE(signer.alg() + (pem ? " PEM" : " JWKS"));
      // A shared secret has no public form, so HS256 runs once, with empty key text and the secret
      // passed to Make; the other algorithms run once from a JWKS and once from PEM.
      const bool secret = signer.alg() == "HS256";
      if (secret && pem) continue;
      // The kid "k1" exists only in the JWKS. In the PEM pass the "matching kid" case meets a key
      // without a kid, which must be tried as well.
      const std::string keys = secret ? "" : pem ? signer.PublicPEM() : testing::JWKS({signer.JWK("k1")});
      auto v = JWTVerifier::Make(keys, "keys", secret ? kSecret : "", strict());
      ASSERT_TRUE(v.has_value()) << v.error().text();

      const std::string good = signer.Sign(kGood);
      // Changes a character inside the signature to one that surely differs. The last character
      // would not do: in a 64-byte signature it carries only 2 significant bits of 6, so a change
      // there could leave the bytes as they were or be refused as bad encoding.
      std::string tampered = good;
      tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
      const std::string other_claims = signer.Sign(claims(R"("iss":"https://id.example","aud":"quorrel")"));
      // Takes the header and signature from `good` and the payload from `other_claims`. The middle
      // piece starts at the first dot and stops before the last one, and the final piece brings
      // its own dot, so the token still has three well-formed parts and only the signature fails
      // to match.
      const std::string swapped_payload =
          good.substr(0, good.find('.')) + other_claims.substr(other_claims.find('.'), other_claims.rfind('.') - other_claims.find('.')) +
          good.substr(good.rfind('.'));
      struct Case {
        std::string name;
        std::string token;
        Outcome want;
      };
      // The claims strict() demands, without a scope, so that a case can add the one claim it is
      // about.
      const std::string iss_aud = R"("iss":"https://id.example","aud":"quorrel")";
      const Case cases[] = {
          {"write", good, {.scope = Scope::kWrite}},
          {"read", signer.Sign(claims(iss_aud + R"(,"scope":"openid todos:read")")), {.scope = Scope::kRead}},
          {"scope array",
           signer.Sign(claims(iss_aud + R"(,"scope":["todos:read","todos:write"])")),
           {.scope = Scope::kWrite}},
          {"no todos scope", signer.Sign(claims(iss_aud + R"(,"scope":"openid email")")), {.scope = Scope::kNone}},
          {"audience in array",
           signer.Sign(claims(R"("iss":"https://id.example","aud":["x","quorrel"],"scope":"todos:write")")),
           {.scope = Scope::kWrite}},
          {"matching kid", signer.Sign(kGood, "k1"), {.scope = Scope::kWrite}},
          {"expired", signer.Sign(claims(iss_aud, kNow - 61)), {.refusal = Refusal::kExpired}},
          {"exp in the year 9999", signer.Sign(claims(iss_aud + R"(,"scope":"todos:read")", 253402300799)),
           {.scope = Scope::kRead}},
          {"nbf far in the past", signer.Sign(claims(iss_aud + R"(,"scope":"todos:read","nbf":-1e300)")),
           {.scope = Scope::kRead}},
          {"expired within leeway", signer.Sign(claims(iss_aud + R"(,"scope":"todos:read")", kNow - 59)),
           {.scope = Scope::kRead}},
          {"not yet valid", signer.Sign(claims(iss_aud + R"(,"nbf":)" + std::to_string(kNow + 61))),
           {.refusal = Refusal::kExpired}},
          {"without exp", signer.Sign(R"({"sub":"ana","iss":"https://id.example","aud":"quorrel"})"),
           {.refusal = Refusal::kInvalid}},
          {"exp not a number", signer.Sign(R"({"sub":"ana","exp":"soon","iss":"https://id.example","aud":"quorrel"})"),
           {.refusal = Refusal::kInvalid}},
          {"wrong issuer", signer.Sign(claims(R"("iss":"https://evil.example","aud":"quorrel")")),
           {.refusal = Refusal::kInvalid}},
          {"no issuer", signer.Sign(claims(R"("aud":"quorrel")")), {.refusal = Refusal::kInvalid}},
          {"wrong audience", signer.Sign(claims(R"("iss":"https://id.example","aud":"other")")),
           {.refusal = Refusal::kInvalid}},
          {"tampered signature", tampered, {.refusal = Refusal::kInvalid}},
          {"payload of another token", swapped_payload, {.refusal = Refusal::kInvalid}},
          {"alg none", b64(R"({"alg":"none"})") + "." + b64(kGood) + ".", {.refusal = Refusal::kInvalid}},
          {"alg none with the real signature", b64(R"({"alg":"none"})") + good.substr(good.find('.')),
           {.refusal = Refusal::kInvalid}},
          {"unknown critical extension", signer.SignRaw(R"({"alg":")" + signer.alg() + R"(","crit":["x"],"x":1})", kGood),
           {.refusal = Refusal::kInvalid}},
          {"four parts", good + ".x", {.refusal = Refusal::kInvalid}},
          {"padding", good + "=", {.refusal = Refusal::kInvalid}},
          {"not json", signer.SignRaw(R"({"alg":")" + signer.alg() + "\"", kGood), {.refusal = Refusal::kInvalid}},
      };
      for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = verify(*v, c.token);
        EXPECT_EQ(got.refusal, c.want.refusal);
        // A refused token has no scope to compare.
        if (!c.want.refusal) {
          EXPECT_EQ(got.scope, c.want.scope);
        }
      }
    }
  }
}

// All three key types sit in one verifier, so a wrong choice of key by algorithm would show. No
// secret is given, which leaves HS256 without a key.
TEST(JWTTest, RefusesAlgorithmsThatDoNotSuitTheKey) {
  const Signer rsa = Signer::RSA();
  const Signer ec = Signer::P256();
  const Signer ed = Signer::Ed25519();
  const std::string pem = rsa.PublicPEM() + ec.PublicPEM() + ed.PublicPEM();
  auto v = JWTVerifier::Make(pem, "keys.pem", "", strict());
  ASSERT_TRUE(v.has_value()) << v.error().text();
  // The three PEM blocks were joined into one text, and each has to be read as its own key.
  EXPECT_EQ(v->key_count(), 3u);
  // These show that the keys work, so the refusals below come from the algorithm and not from a
  // key that failed to load.
  EXPECT_TRUE(v->Verify(rsa.Sign(kGood), kAt).has_value());
  EXPECT_TRUE(v->Verify(ec.Sign(kGood), kAt).has_value());
  EXPECT_TRUE(v->Verify(ed.Sign(kGood), kAt).has_value());

  // In the last two, SignRaw signs by the signer's own RS256 whatever the header says. The bytes
  // are a genuine RSA signature, yet not one of the algorithm named: RS384 needs another digest
  // and PS256 another padding.
  const std::string cases[] = {
      // HS256 keyed with the bytes of a public key: the classic confusion.
      testing::HMACToken(rsa.PublicPEM(), R"({"alg":"HS256","typ":"JWT"})", kGood),
      testing::HMACToken(ec.PublicPEM(), R"({"alg":"HS256","typ":"JWT"})", kGood),
      // A valid signature presented under another key type's algorithm.
      [&] {
        // Keeps the payload and signature from the first dot on and puts a new header before them.
        std::string t = ec.Sign(kGood);
        return b64(R"({"alg":"RS256"})") + t.substr(t.find('.'));
      }(),
      rsa.SignRaw(R"({"alg":"RS384"})", kGood),
      rsa.SignRaw(R"({"alg":"PS256"})", kGood),
  };
  for (const std::string& token : cases) {
    SCOPED_TRACE(token.substr(0, 40));
    const auto got = v->Verify(token, kAt);
    // Has to end the test on failure, because error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), Refusal::kInvalid);
  }
}

// Both keys are Ed25519, so only the kid can tell them apart. A token signed by b under the kid
// "a" is tried against a's key alone and fails; the kid "c" matches no key, and the verifier must
// not fall back to trying them all.
TEST(JWTTest, KidSelectsTheKey) {
  const Signer a = Signer::Ed25519();
  const Signer b = Signer::Ed25519();
  auto v = JWTVerifier::Make(testing::JWKS({a.JWK("a"), b.JWK("b")}), "jwks", "", {});
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_TRUE(v->Verify(b.Sign(kGood, "b"), kAt).has_value());
  EXPECT_TRUE(v->Verify(b.Sign(kGood), kAt).has_value());  // no kid: every key of its type is tried
  EXPECT_FALSE(v->Verify(b.Sign(kGood, "a"), kAt).has_value());
  EXPECT_FALSE(v->Verify(b.Sign(kGood, "c"), kAt).has_value());
}

// Compares whole error texts, so a change of wording in Make has to be repeated here.
TEST(JWTTest, RefusesUnusableKeyFiles) {
  const Signer rsa = Signer::RSA();
  const Signer small = Signer::RSA(1024);
  std::string jwk = rsa.JWK();
  struct Case {
    std::string name;
    std::string keys;
    std::string secret;
    std::string error;
  };
  // Two kinds of failure meet here. Keys of no use, such as the 1024-bit one or the one for
  // encryption, are skipped and leave nothing to verify with; a key of a supported type that
  // cannot be read fails by itself and is named by its kid. The coordinates of the last case have
  // 43 characters, which decode to the 32 bytes P-256 wants, so it is the point that is refused
  // and not its length.
  const Case cases[] = {
      {"nothing", "", "", "no JWT key or secret"},
      {"short secret", "", "too short", "the JWT secret must be 32 bytes or longer"},
      {"not PEM", "hello", "", "keys: no RSA, EC P-256, P-384, P-521 or Ed25519 public key to use"},
      {"broken PEM", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", "",
       "keys: a PEM block that is not a readable public key"},
      {"only a small RSA key", small.PublicPEM(), "", "keys: no RSA, EC P-256, P-384, P-521 or Ed25519 public key to use"},
      {"not JWKS", "{\"kty\":\"RSA\"}", "", "keys: want {\"keys\": [...]}"},
      {"bad JSON", "{", "", "keys: not a JSON object"},
      {"only encryption keys", testing::JWKS({jwk.substr(0, jwk.size() - 1) + ",\"use\":\"enc\"}"}), "",
       "keys: no RSA, EC P-256, P-384, P-521 or Ed25519 public key to use"},
      {"RSA without n", testing::JWKS({R"({"kty":"RSA","kid":"r","e":"AQAB"})"}), "",
       "keys: key r: n and e must be base64url"},
      {"point off the curve", testing::JWKS({R"({"kty":"EC","crv":"P-256","kid":"p","x":")" + std::string(43, 'A') +
                                             R"(","y":")" + std::string(42, 'A') + "E\"}"}),
       "", "keys: key p: not a valid public key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto v = JWTVerifier::Make(c.keys, "keys", c.secret, {});
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().text(), c.error);
  }
}

// A key set as identity providers publish it: keys for encryption, of
// algorithms or curves this verifier does not check, beside the ones it
// uses. Those are skipped, one line each; the others verify their tokens.
TEST(JWTTest, KeySetsAsProvidersPublishThem) {
  const Signer rs = Signer::RSA();
  const Signer ps = Signer::RSA(2048, "PS256");
  const Signer p384 = Signer::EC("P-384");
  const Signer ed = Signer::Ed25519("Ed25519");
  const Signer enc = Signer::RSA();
  // Adds members to a JWK by cutting off its closing brace, so `jwk` must end in "}" and already
  // hold a member for the comma to follow.
  const auto with = [](const std::string& jwk, std::string_view extra) {
    return jwk.substr(0, jwk.size() - 1) + "," + std::string(extra) + "}";
  };
  // Eleven keys, of which the first four are used. One RSA key appears four times under different
  // kids, so only the added members can be the reason for skipping it. The last three hold dummy
  // values, which must not matter because their type or curve rules them out first.
  const std::string jwks = testing::JWKS({
      with(rs.JWK("rs"), R"("use":"sig","alg":"RS256")"),
      with(ps.JWK("ps"), R"("alg":"PS256","key_ops":["verify"])"),
      with(p384.JWK("p384"), R"("alg":"ES384")"),
      with(ed.JWK("ed"), R"("alg":"Ed25519")"),
      with(enc.JWK("enc"), R"("use":"enc")"),
      with(enc.JWK("ops"), R"("key_ops":["encrypt"])"),
      with(enc.JWK("oaep"), R"("alg":"RSA-OAEP")"),
      with(enc.JWK("mismatch"), R"("alg":"ES256")"),
      R"({"kty":"EC","crv":"secp256k1","kid":"k1","x":"AA","y":"AA"})",
      R"({"kty":"OKP","crv":"X25519","kid":"x","x":"AA"})",
      R"({"kty":"oct","kid":"o","k":"AA"})",
  });
  auto v = JWTVerifier::Make(jwks, "jwks.json", "", strict());
  ASSERT_TRUE(v.has_value()) << v.error().text();
  EXPECT_EQ(v->key_count(), 4u);
  // Compared as a whole, so the lines must come in the order of the keys in the set.
  const std::vector<std::string> skipped = {
      "jwks.json: skipped key enc: its use is not sig",
      "jwks.json: skipped key ops: its key_ops lack verify",
      "jwks.json: skipped key oaep: alg RSA-OAEP is not checked here",
      "jwks.json: skipped key mismatch: its alg ES256 does not suit its type",
      "jwks.json: skipped key k1: an EC key on curve \"secp256k1\"",
      "jwks.json: skipped key x: an OKP key on curve \"X25519\"",
      "jwks.json: skipped key o: a key of type \"oct\"",
  };
  EXPECT_EQ(v->skipped(), skipped);
  // Pointers, since signers cannot be copied into a list. No kid is sent, so for the two RSA keys
  // the algorithm must lead to the right one.
  for (const Signer* signer : {&rs, &ps, &p384, &ed}) {
    SCOPED_TRACE(signer->alg());
    EXPECT_TRUE(v->Verify(signer->Sign(kGood), kAt).has_value());
  }
  // EdDSA names the algorithm of an Ed25519 key as well.
  EXPECT_TRUE(v->Verify(ed.SignRaw(R"({"alg":"EdDSA"})", kGood), kAt).has_value());
  // A skipped key verifies nothing; a key whose JWK names its alg checks only that one.
  EXPECT_FALSE(v->Verify(enc.Sign(kGood, "enc"), kAt).has_value());
  EXPECT_FALSE(v->Verify(rs.SignRaw(R"({"alg":"PS256","kid":"rs"})", kGood), kAt).has_value());

  // PEM alike: a P-384 key beside a P-256 one, and a small RSA key skipped.
  const Signer p256 = Signer::P256();
  // PEM blocks carry no kid, so a skipped key is named by its position counted from 1: the small
  // RSA key is third.
  auto pem = JWTVerifier::Make(p256.PublicPEM() + p384.PublicPEM() + Signer::RSA(1024).PublicPEM(), "keys.pem", "",
                               strict());
  ASSERT_TRUE(pem.has_value()) << pem.error().text();
  EXPECT_EQ(pem->key_count(), 2u);
  EXPECT_EQ(pem->skipped(), std::vector<std::string>{"keys.pem: skipped key 3: an RSA key of fewer than 2048 bits"});
  EXPECT_TRUE(pem->Verify(p384.Sign(kGood), kAt).has_value());
  EXPECT_TRUE(pem->Verify(p256.Sign(kGood), kAt).has_value());
}

// The token holds both claims with different scopes. Reading "scp" gives kRead, whereas a look at
// "scope" would give kWrite. Issuer and audience stay empty in the options, so the token can do
// without them.
TEST(JWTTest, ScopeClaimIsConfigurable) {
  const Signer ed = Signer::Ed25519();
  auto v = JWTVerifier::Make(ed.PublicPEM(), "keys", "", {.scope_claim = "scp"});
  ASSERT_TRUE(v.has_value());
  const auto read = v->Verify(ed.Sign(claims(R"("scp":["todos:read"],"scope":"todos:write")")), kAt);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->scope, Scope::kRead);
}

}  // namespace
}  // namespace quorrel::platform::auth
