/*
 * Turns JWKS or PEM text and an HMAC secret into a set of usable keys, then checks signed tokens
 * against that set. Load reads the files and passes their text to Make, which picks the format,
 * drops keys it cannot use with a reason, and fails on malformed ones. Verify takes the algorithm
 * from the token's header, tries the keys that fit it, and looks at the claims only once a
 * signature holds. MayVerify applies the same choice of keys without the costly check, so the two
 * must change together. The key set does not change after Make, and each check works in its own
 * OpenSSL context.
 */
#include "internal/platform/auth/jwt.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <boost/json.hpp>
#include <algorithm>
#include <cmath>

#include "internal/platform/auth/base64url.h"
#include "internal/platform/auth/token_file.h"

namespace quorrel::platform::auth {

namespace json = boost::json;

namespace {

// Frees an OpenSSL object with its own function.
template <auto kFree>
struct Free {
  // Whatever kFree returns is dropped, such as the int of BIO_free.
  template <class T>
  void operator()(T* p) const {
    kFree(p);
  }
};
// The function is part of the type, so the pointer carries no deleter state. An empty one frees
// nothing, which lets the code below wrap a result first and test it for null afterwards.
template <class T, auto kFree>
using Owned = std::unique_ptr<T, Free<kFree>>;
using PKey = Owned<EVP_PKEY, EVP_PKEY_free>;

// The key types this verifier uses.
enum class Kind { kRSA, kP256, kP384, kP521, kEd25519, kSecret };

// A JWS algorithm this verifier checks, with the key type it needs.
struct Alg {
  // Compared exactly, with letter case, against the `alg` of a token or JWK.
  std::string_view name;
  Kind kind;
  const char* digest;  // none for EdDSA
  bool pss = false;    // RSASSA-PSS, with a salt as long as the digest
};

// A token can select nothing outside this table, so "none" is refused as unknown. Each entry ties
// its name to one key type: HS256 leads to the secret alone, and a public key can never serve as
// an HMAC key. Another HMAC entry would need more than a row here, because keyMAC prepares one
// context, for SHA-256.
constexpr Alg kAlgs[] = {
    {"RS256", Kind::kRSA, "SHA256"},         {"RS384", Kind::kRSA, "SHA384"},
    {"RS512", Kind::kRSA, "SHA512"},         {"PS256", Kind::kRSA, "SHA256", true},
    {"PS384", Kind::kRSA, "SHA384", true},   {"PS512", Kind::kRSA, "SHA512", true},
    {"ES256", Kind::kP256, "SHA256"},        {"ES384", Kind::kP384, "SHA384"},
    {"ES512", Kind::kP521, "SHA512"},        {"EdDSA", Kind::kEd25519, nullptr},
    {"Ed25519", Kind::kEd25519, nullptr},    {"HS256", Kind::kSecret, "SHA256"},
};

// The result points into the static table, so it stays valid and two results can be compared by
// address. Null means an unknown name.
const Alg* findAlg(std::string_view name) {
  for (const Alg& alg : kAlgs) {
    if (alg.name == name) return &alg;
  }
  return nullptr;
}

// "EdDSA" and "Ed25519" name the same algorithm for an Ed25519 key.
bool sameAlg(std::string_view a, std::string_view b) {
  // A name missing from the table matches nothing, not even itself.
  const Alg* x = findAlg(a);
  const Alg* y = findAlg(b);
  return x != nullptr && y != nullptr && (x == y || (x->kind == Kind::kEd25519 && y->kind == Kind::kEd25519));
}

// The bytes of each coordinate, and of r and s in a signature, on a curve.
std::size_t curveBytes(Kind kind) {
  switch (kind) {
    case Kind::kP256:
      return 32;
    case Kind::kP384:
      return 48;
    // 521 bits do not fit in 65 bytes (520 bits), hence 66.
    case Kind::kP521:
      return 66;
    // Zero tells verifyWith that the signature is not an r and s pair and is used as it stands.
    default:
      return 0;
  }
}

// Error texts in kindOfKey and Make spell out this limit and the next one, so they have to change
// along with them.
constexpr int kMinRSABits = 2048;
// The length of a SHA-256 digest.
constexpr std::size_t kMinSecretBytes = 32;

// Can be moved but not copied, since it owns its pkey. An empty kid fits a token with any kid.
// Keys from PEM have neither kid nor alg, so an RSA key read that way serves all the RS and PS
// algorithms.
struct PublicKey {
  std::string kid{};
  Kind kind = Kind::kRSA;
  PKey pkey{};
  std::optional<std::string> alg{};  // the only one it checks, when its JWK names one
};

base::Error keyError(std::string_view source, std::string what) {
  return base::Error(std::make_error_code(std::errc::invalid_argument), std::string(source) + ": " + what);
}

// The kind of a public key read from PEM or built from a JWK, or why this
// verifier does not use it.
std::expected<Kind, std::string> kindOfKey(EVP_PKEY* pkey) {
  // The answer comes from the key OpenSSL holds, not from what the file says about it.
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    if (EVP_PKEY_get_bits(pkey) < kMinRSABits) return std::unexpected("an RSA key of fewer than 2048 bits");
    return Kind::kRSA;
  }
  if (EVP_PKEY_is_a(pkey, "ED25519")) return Kind::kEd25519;
  if (EVP_PKEY_is_a(pkey, "EC")) {
    char group[64] = {};
    std::size_t length = 0;
    // One curve can be reported under its older name or its NIST name, so both are accepted. If no
    // name can be read, the key is refused like one on an unsupported curve.
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1) {
      const std::string_view name(group, length);
      if (name == "prime256v1" || name == "P-256") return Kind::kP256;
      if (name == "secp384r1" || name == "P-384") return Kind::kP384;
      if (name == "secp521r1" || name == "P-521") return Kind::kP521;
    }
    return std::unexpected("an EC key on a curve other than P-256, P-384 and P-521");
  }
  return std::unexpected("a key of a type other than RSA, EC and Ed25519");
}

// Checks that a key built from parameters is a valid public key (an EC
// point on its curve, say).
bool publicCheck(EVP_PKEY* pkey) {
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  // Failing to get a context counts as an invalid key.
  return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// Builds a public key of `type` from the collected parameters, or returns null if any step fails.
// The caller keeps `bld`, and the values pushed into it must still be alive here, because the
// builder refers to them until they are converted.
PKey fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  Owned<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(bld));
  Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  PKey key(out);
  // Importing numbers does not by itself prove that they form a valid key.
  if (!publicCheck(key.get())) return nullptr;
  return key;
}

// A member of another type counts as absent: a token with "kid": 5 is treated as one without a
// kid.
std::optional<std::string> stringMember(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Reads the bytes as an unsigned number, most significant first. Null means that memory ran out.
Owned<BIGNUM, BN_free> bigNumber(std::string_view bytes) {
  return Owned<BIGNUM, BN_free>(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                   static_cast<int>(bytes.size()), nullptr));
}

// The name of a JWK in messages.
std::string keyName(const std::string& kid) { return kid.empty() ? std::string("without kid") : kid; }

// The key of one JWK; nullopt for a key this verifier does not use (another
// type or curve, an algorithm it does not check, a key for encryption),
// with the reason added to `skipped`. Fails for a key it would use but
// cannot read.
base::Result<std::optional<PublicKey>> keyOfJWK(const json::object& jwk, std::string_view source,
                                                std::vector<std::string>& skipped) {
  const auto kty = stringMember(jwk, "kty");
  // Without kty there is no telling whether the key could be skipped, so the file is rejected.
  if (!kty) return std::unexpected(keyError(source, "a key without kty"));
  PublicKey key;
  // Set before the two lambdas below are used, since they read it for their messages.
  key.kid = stringMember(jwk, "kid").value_or("");
  // Skipping is a success without a key, so the caller goes on to the next one; `fail` ends the
  // reading of the whole file.
  const auto skip = [&](std::string why) -> base::Result<std::optional<PublicKey>> {
    skipped.push_back(std::string(source) + ": skipped key " + keyName(key.kid) + ": " + why);
    return std::nullopt;
  };
  const auto fail = [&](std::string what) {
    return std::unexpected(keyError(source, "key " + keyName(key.kid) + ": " + what));
  };
  // A key that does not state its use is accepted; one for encryption ("enc") is passed over.
  if (const auto use = stringMember(jwk, "use"); use && *use != "sig") return skip("its use is not sig");
  // When present, this must be an array containing "verify"; a value of another type has the same
  // effect as a list without it.
  if (const json::value* ops = jwk.if_contains("key_ops")) {
    bool verify = false;
    if (ops->is_array()) {
      for (const json::value& op : ops->get_array()) verify = verify || (op.is_string() && op.get_string() == "verify");
    }
    if (!verify) return skip("its key_ops lack verify");
  }
  key.alg = stringMember(jwk, "alg");
  const Alg* alg = key.alg ? findAlg(*key.alg) : nullptr;
  // Done before the key material is decoded, so a key for a foreign algorithm is skipped even if
  // its other members would not parse. HS256 is turned away too, as a shared secret is not taken
  // from a key set.
  if (key.alg && (alg == nullptr || alg->kind == Kind::kSecret)) return skip("alg " + *key.alg + " is not checked here");
  // An absent member, one that is not a string and one that is not base64url all give nullopt, so
  // each key type needs one message for them.
  const auto member = [&](std::string_view name) -> std::optional<std::string> {
    const auto text = stringMember(jwk, name);
    if (!text) return std::nullopt;
    return Base64URLDecode(*text);
  };
  Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> bld(OSSL_PARAM_BLD_new());
  if (!bld) return std::unexpected(base::Internal("jwks: out of memory"));
  if (*kty == "RSA") {
    key.kind = Kind::kRSA;
    const auto n = member("n");
    const auto e = member("e");
    if (!n || !e) return fail("n and e must be base64url");
    // The builder keeps references to these two numbers, so they have to stay in scope until
    // fromParams has run.
    auto bn = bigNumber(*n);
    auto be = bigNumber(*e);
    if (!bn || !be || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
      return fail("not a usable RSA key");
    }
    key.pkey = fromParams("RSA", bld.get());
  } else if (*kty == "EC") {
    const auto crv = stringMember(jwk, "crv").value_or("");
    if (crv == "P-256") key.kind = Kind::kP256;
    else if (crv == "P-384") key.kind = Kind::kP384;
    else if (crv == "P-521") key.kind = Kind::kP521;
    else return skip("an EC key on curve \"" + crv + "\"");
    const std::size_t size = curveBytes(key.kind);
    const auto x = member("x");
    const auto y = member("y");
    // Coordinates are of fixed width: for P-256, 31 bytes with a leading zero left off are
    // refused, not padded.
    if (!x || !y || x->size() != size || y->size() != size) {
      return fail("x and y must be " + std::to_string(size) + " bytes of base64url");
    }
    // The leading 4 marks a point given by both coordinates, so a P-256 point is 1 + 32 + 32 = 65
    // bytes.
    const std::string point = '\x04' + *x + *y;  // uncompressed form
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, crv.c_str(), 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      return fail("not a usable EC key");
    }
    key.pkey = fromParams("EC", bld.get());
  } else if (*kty == "OKP") {
    const auto crv = stringMember(jwk, "crv").value_or("");
    if (crv != "Ed25519") return skip("an OKP key on curve \"" + crv + "\"");
    key.kind = Kind::kEd25519;
    const auto x = member("x");
    if (!x || x->size() != 32) return fail("x must be 32 bytes of base64url");
    // A raw key needs no parameters, so the builder stays unused in this branch.
    key.pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(x->data()), x->size()));
  } else {
    return skip("a key of type \"" + *kty + "\"");
  }
  // Each branch leaves null when OpenSSL rejects the material, and that is reported here once for
  // all.
  if (!key.pkey) return fail("not a valid public key");
  // Catches what the members did not show, such as an RSA modulus that is too short. Such a key is
  // skipped and does not fail the file.
  auto kind = kindOfKey(key.pkey.get());
  if (!kind) return skip(kind.error());
  // For example, "RS256" on an EC key: no token could ever use it.
  if (alg != nullptr && alg->kind != key.kind) return skip("its alg " + *key.alg + " does not suit its type");
  return key;
}

// Keeps the order of the file. One malformed key fails the whole set, while skipped keys leave
// only a message; an empty result is left for Make to judge.
base::Result<std::vector<PublicKey>> readJWKS(std::string_view text, std::string_view source,
                                              std::vector<std::string>& skipped) {
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return std::unexpected(keyError(source, "not a JSON object"));
  const json::value* keys = doc.get_object().if_contains("keys");
  if (keys == nullptr || !keys->is_array()) return std::unexpected(keyError(source, "want {\"keys\": [...]}"));
  std::vector<PublicKey> out;
  for (const json::value& jwk : keys->get_array()) {
    if (!jwk.is_object()) return std::unexpected(keyError(source, "a key that is not an object"));
    auto key = keyOfJWK(jwk.get_object(), source, skipped);
    if (!key) return std::unexpected(key.error());
    // The outer value is the Result and the inner one the optional, which is empty for a skipped
    // key.
    if (*key) out.push_back(std::move(**key));
  }
  return out;
}

base::Result<std::vector<PublicKey>> readPEM(std::string_view text, std::string_view source,
                                             std::vector<std::string>& skipped) {
  // The BIO reads straight from `text` without a copy, so `text` must outlive the loop.
  Owned<BIO, BIO_free> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(base::Internal("pem: out of memory"));
  std::vector<PublicKey> out;
  for (int block = 1;; ++block) {
    // Stops where no PEM block begins in what is left to read.
    char* rest = nullptr;
    // Reading moves a memory BIO forward, so this sees just the part not yet consumed. Plain text
    // after the last block therefore ends the loop without an error.
    const long left = BIO_get_mem_data(bio.get(), &rest);
    if (left <= 0 || std::string_view(rest, static_cast<std::size_t>(left)).find("-----BEGIN") == std::string_view::npos) {
      break;
    }
    PKey pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    // OpenSSL queues errors per thread; clearing them keeps a failed read from surfacing in some
    // later, unrelated call.
    ERR_clear_error();
    if (!pkey) return std::unexpected(keyError(source, "a PEM block that is not a readable public key"));
    auto kind = kindOfKey(pkey.get());
    if (!kind) {
      // PEM keys have no kid, so the message gives the block's position, counted from 1 with
      // skipped blocks included.
      skipped.push_back(std::string(source) + ": skipped key " + std::to_string(block) + ": " + kind.error());
      continue;
    }
    out.push_back(PublicKey{.kid = "", .kind = *kind, .pkey = std::move(pkey)});
  }
  return out;
}

// Tells a JWKS from PEM by the first character that is not blank. Blank text gives false.
bool startsWithBrace(std::string_view text) {
  const std::size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && text[i] == '{';
}

// An ECDSA signature as JWS writes it (r and s, `half` bytes each) in the
// DER form OpenSSL checks; empty when it has another length.
std::string derOfRawSignature(std::string_view raw, std::size_t half) {
  // For P-256 this means exactly 64 bytes, for P-521 132.
  if (half == 0 || raw.size() != 2 * half) return {};
  const int n = static_cast<int>(half);
  Owned<ECDSA_SIG, ECDSA_SIG_free> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), n, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + n, n, nullptr);
  // On success `sig` takes over r and s, so they are freed by hand only on the failing path, where
  // either may be null. That is why they are plain pointers.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // Starting from null makes OpenSSL allocate the buffer, which must go back through OPENSSL_free
  // once its bytes are copied.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// The caller has already matched the key's type to `alg`; this does not check it again. Every
// failure, including one to set up the check, gives false.
bool verifyWith(const PublicKey& key, const Alg& alg, std::string_view signed_part, std::string_view signature) {
  // Declared out here because `signature` may become a view of it and is read further down.
  std::string der;
  if (const std::size_t half = curveBytes(key.kind); half > 0) {
    der = derOfRawSignature(signature, half);
    if (der.empty()) return false;
    signature = der;
  }
  Owned<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  EVP_PKEY_CTX* pctx = nullptr;
  // `pctx` belongs to `ctx` and is not freed separately. The padding can be set only after this
  // call has created it, and PSS must be asked for, since RSA keys otherwise use PKCS #1 v1.5.
  if (EVP_DigestVerifyInit_ex(ctx.get(), &pctx, alg.digest, nullptr, nullptr, key.pkey.get(), nullptr) != 1 ||
      (alg.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
                   EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1))) {
    ERR_clear_error();
    return false;
  }
  // The one-call form is needed for Ed25519, which cannot take its message in pieces. Results of 0
  // and below both count as a bad signature.
  const bool ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                   signed_part.size()) == 1;
  ERR_clear_error();
  return ok;
}

// A claim holding seconds since the epoch: its value, nullopt when absent,
// NaN when it is not a number.
std::optional<double> numericDate(const json::object& claims, std::string_view name) {
  const json::value* v = claims.if_contains(name);
  if (v == nullptr) return std::nullopt;
  // A date written as a string, "1800000100", lands here, so Verify can tell it from an absent
  // one.
  if (!v->is_number()) return std::nan("");
  boost::system::error_code ec;
  const double d = v->to_number<double>(ec);
  return ec ? std::nan("") : d;
}

// The claim may be one string or an array of them. One exact match is enough, and array elements
// of other types are passed over.
bool audienceMatches(const json::value* aud, std::string_view want) {
  if (aud == nullptr) return false;
  if (aud->is_string()) return aud->get_string() == want;
  if (!aud->is_array()) return false;
  for (const json::value& v : aud->get_array()) {
    if (v.is_string() && v.get_string() == want) return true;
  }
  return false;
}

Scope scopeOf(const json::value* claim) {
  Scope out = Scope::kNone;
  const auto take = [&out](std::string_view scope) {
    if (scope == "todos:write") out = Scope::kWrite;
    if (scope == "todos:read" && out == Scope::kNone) out = Scope::kRead;
  };
  if (claim == nullptr) return out;
  if (claim->is_string()) {
    std::string_view text = claim->get_string();
    // Two spaces in a row produce an empty piece, which matches no scope and does no harm.
    while (!text.empty()) {
      const std::size_t space = text.find(' ');
      take(text.substr(0, space));
      text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
  } else if (claim->is_array()) {
    for (const json::value& v : claim->get_array()) {
      if (v.is_string()) take(v.get_string());
    }
  }
  return out;
}

// Decodes one part of a token. Bad base64url, bad JSON and JSON other than an object all give
// nullopt, so callers need a single test.
std::optional<json::object> decodeObject(std::string_view part) {
  const auto text = Base64URLDecode(part);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

}  // namespace

// Filled in by Make and then left alone. It stays behind one pointer when the verifier moves, so
// the destructor frees the MAC context once.
struct JWTVerifier::Keys {
  // In file order, which is also the order in which Verify tries them.
  std::vector<PublicKey> public_keys;
  std::vector<std::string> skipped;
  std::string secret;
  // HMAC-SHA256 keyed with the secret, copied for each token: keying it
  // looks the digest up, which costs more than the MAC of a token.
  EVP_MAC_CTX* keyed_mac = nullptr;
  JWTOptions options;

  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimised away. The context is null when there is no secret, and freeing null does nothing.
  ~Keys() {
    OPENSSL_cleanse(secret.data(), secret.size());
    EVP_MAC_CTX_free(keyed_mac);
  }

  // To be called once, after `secret` is set, because the context takes its key from it. On
  // failure a context already made is left to the destructor.
  bool keyMAC() {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return false;
    keyed_mac = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context holds its own reference
    // The parameter wants a writable string; a length of 0 has OpenSSL measure it.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    return keyed_mac != nullptr &&
           EVP_MAC_init(keyed_mac, reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params) == 1;
  }

  bool verifyHMAC(std::string_view signed_part, std::string_view signature) const {
    if (keyed_mac == nullptr) return false;
    // The shared context is only copied, never updated, so several threads can check tokens at
    // once.
    Owned<EVP_MAC_CTX, EVP_MAC_CTX_free> ctx(EVP_MAC_CTX_dup(keyed_mac));
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (!ctx ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) !=
            1 ||
        EVP_MAC_final(ctx.get(), out, &length, sizeof out) != 1) {
      ERR_clear_error();
      return false;
    }
    // The length goes first because the comparison reads `length` bytes (32 here) of the
    // signature, which could be shorter. CRYPTO_memcmp takes the same time wherever the first
    // difference lies, so timing does not show how much of a guess was right.
    return length == signature.size() && CRYPTO_memcmp(out, signature.data(), length) == 0;
  }
};

// `keys` must be non-null and complete, since the methods use it without a test.
JWTVerifier::JWTVerifier(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
// Defaulted at this point, where Keys is a complete type, as unique_ptr needs in order to delete
// it. A verifier that was moved from holds no keys and may only be assigned to or destroyed.
JWTVerifier::JWTVerifier(JWTVerifier&&) noexcept = default;
JWTVerifier& JWTVerifier::operator=(JWTVerifier&&) noexcept = default;
JWTVerifier::~JWTVerifier() = default;

const std::vector<std::string>& JWTVerifier::skipped() const noexcept { return keys_->skipped; }

std::size_t JWTVerifier::key_count() const noexcept {
  return keys_->public_keys.size() + (keys_->secret.empty() ? 0 : 1);
}

// Empty `keys_text` or `secret` means that kind is not in use, but at least one is required.
base::Result<JWTVerifier> JWTVerifier::Make(std::string_view keys_text, std::string_view keys_source,
                                            std::string_view secret, JWTOptions options) {
  auto keys = std::make_unique<Keys>();
  keys->options = std::move(options);
  if (!keys_text.empty()) {
    auto read = startsWithBrace(keys_text) ? readJWKS(keys_text, keys_source, keys->skipped)
                                           : readPEM(keys_text, keys_source, keys->skipped);
    if (!read) return std::unexpected(read.error());
    // Happens when every key was skipped. It is an error even if a secret is given, so a useless
    // key file does not go unnoticed.
    if (read->empty()) {
      return std::unexpected(keyError(keys_source, "no RSA, EC P-256, P-384, P-521 or Ed25519 public key to use"));
    }
    keys->public_keys = std::move(*read);
  }
  if (!secret.empty()) {
    // 31 bytes are refused and 32 accepted. Load recognises this error by the start of its text,
    // so the wording matters there.
    if (secret.size() < kMinSecretBytes) {
      return std::unexpected(base::Error(std::make_error_code(std::errc::invalid_argument),
                                         "the JWT secret must be 32 bytes or longer"));
    }
    // Has to come before keyMAC, which reads it.
    keys->secret = std::string(secret);
    if (!keys->keyMAC()) {
      ERR_clear_error();
      return std::unexpected(base::Internal("HMAC-SHA256 is not available"));
    }
  }
  if (keys->public_keys.empty() && keys->secret.empty()) {
    return std::unexpected(base::Error(std::make_error_code(std::errc::invalid_argument), "no JWT key or secret"));
  }
  return JWTVerifier(std::move(keys));
}

base::Result<JWTVerifier> JWTVerifier::Load(const std::string& keys_file, const std::string& secret_file,
                                            JWTOptions options) {
  std::string keys_text;
  if (!keys_file.empty()) {
    auto text = ReadSecretFile(keys_file);
    if (!text) return std::unexpected(text.error());
    keys_text = std::move(*text);
    // Make takes empty text as no key file at all, so a blank file has to be caught here; with a
    // secret configured it would otherwise be ignored.
    if (keys_text.find_first_not_of(" \t\r\n") == std::string::npos) {
      return std::unexpected(keyError(keys_file, "no key"));
    }
  }
  std::string secret;
  if (!secret_file.empty()) {
    auto text = ReadSecretFile(secret_file);
    if (!text) return std::unexpected(text.error());
    secret = std::move(*text);
    // Removes one line ending, LF before CR, so "abc\r\n" becomes "abc" while "abc\n\n" keeps one
    // line feed.
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    if (secret.empty()) return std::unexpected(keyError(secret_file, "an empty secret"));
  }
  auto out = Make(keys_text, keys_file, secret, std::move(options));
  // Make has stored its own copy, so this one is wiped on success and failure alike.
  OPENSSL_cleanse(secret.data(), secret.size());
  // Make does not know where the secret came from, so the file name is added to its error here.
  if (!out && !secret_file.empty() && out.error().text().starts_with("the JWT secret")) {
    return std::unexpected(out.error().Wrap(secret_file));
  }
  return out;
}

// Exactly two dots: "a.b.c" passes, "a.b" and "a.b.c.d" do not. The parts may be empty or
// nonsense, because this tells the kinds of token apart and says nothing about validity.
bool LooksLikeJWT(std::string_view token) noexcept {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = token.find('.', first + 1);
  return second != std::string_view::npos && token.find('.', second + 1) == std::string_view::npos;
}

// True means that a signature would have to be checked, not that it would hold. The conditions
// mirror those in Verify.
bool JWTVerifier::MayVerify(std::string_view token) const {
  if (!LooksLikeJWT(token)) return false;
  const std::size_t first = token.find('.');
  const auto header = decodeObject(token.substr(0, first));
  if (!header || header->contains("crit")) return false;
  const auto alg = stringMember(*header, "alg");
  const Alg* chosen = alg ? findAlg(*alg) : nullptr;
  if (chosen == nullptr) return false;
  if (chosen->kind == Kind::kSecret) return keys_->keyed_mac != nullptr;
  const auto kid = stringMember(*header, "kid");
  return std::any_of(keys_->public_keys.begin(), keys_->public_keys.end(), [&](const PublicKey& key) {
    // A kid rules a key out only when both the token and the key have one and they differ.
    return key.kind == chosen->kind && (!key.alg || sameAlg(*key.alg, chosen->name)) &&
           !(kid && !key.kid.empty() && key.kid != *kid);
  });
}

// Refuses with kInvalid or kExpired; comparing scopes is left to the caller. `valid_until` may be
// null, and is written only when the token is accepted.
std::expected<Identity, Refusal> JWTVerifier::Verify(std::string_view token,
                                                     std::chrono::system_clock::time_point now,
                                                     std::chrono::system_clock::time_point* valid_until) const {
  const auto invalid = std::unexpected(Refusal::kInvalid);
  if (!LooksLikeJWT(token)) return invalid;
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  // Header and payload with the dot between them, exactly as received: the signature covers the
  // encoded text, not the decoded JSON.
  const std::string_view signed_part = token.substr(0, second);
  const auto header = decodeObject(token.substr(0, first));
  const auto signature = Base64URLDecode(token.substr(second + 1));
  if (!header || !signature) return invalid;
  const auto alg = stringMember(*header, "alg");
  // Extensions this verifier does not know must not be ignored.
  if (!alg || header->contains("crit")) return invalid;
  const Alg* chosen = findAlg(*alg);
  if (chosen == nullptr) return invalid;
  bool verified = false;
  if (chosen->kind == Kind::kSecret) {
    verified = keys_->verifyHMAC(signed_part, *signature);
  } else {
    const auto kid = stringMember(*header, "kid");
    // Several keys can fit, such as PEM keys without a kid or an old and a new key side by side,
    // so one failed check does not settle the matter.
    for (const PublicKey& key : keys_->public_keys) {
      if (key.kind != chosen->kind || (key.alg && !sameAlg(*key.alg, chosen->name)) ||
          (kid && !key.kid.empty() && key.kid != *kid)) {
        continue;
      }
      if (verifyWith(key, *chosen, signed_part, *signature)) {
        verified = true;
        break;
      }
    }
  }
  // Nothing in the claims is looked at before this point, so a forged token gets kInvalid even if
  // it is also expired.
  if (!verified) return invalid;

  // In "aaa.bbb.ccc" the dots are at 3 and 7, so this takes 7 - 3 - 1 = 3 characters from position
  // 4.
  const auto claims = decodeObject(token.substr(first + 1, second - first - 1));
  if (!claims) return invalid;
  const JWTOptions& options = keys_->options;
  const double at = std::chrono::duration<double>(now.time_since_epoch()).count();
  const auto leeway = static_cast<double>(options.leeway.count());
  const auto exp = numericDate(*claims, "exp");
  const auto nbf = numericDate(*claims, "nbf");
  // NaN has to be caught here: comparisons with it are false, so the next test would let such a
  // token through for ever. `exp` is required, `nbf` is not.
  if (!exp || std::isnan(*exp) || (nbf && std::isnan(*nbf))) return invalid;
  // Both limits are inclusive. With a leeway of 60, exp 1000 is accepted up to 1060 and nbf 1000
  // from 940.
  if (at > *exp + leeway || (nbf && at < *nbf - leeway)) return std::unexpected(Refusal::kExpired);
  // An empty option turns the check off. When it is set, a token without `iss` differs from it and
  // is refused too.
  if (!options.issuer.empty() && stringMember(*claims, "iss") != options.issuer) return invalid;
  if (!options.audience.empty() && !audienceMatches(claims->if_contains("aud"), options.audience)) return invalid;
  if (valid_until != nullptr) {
    // Whole seconds, rounded down: never later than the token allows, nor
    // than the clock can hold (an `exp` in the year 9999, say).
    constexpr double kLatest = 9.0e9;  // in the year 2255
    // The limit is applied before the conversion, since casting a double too large for int64_t is
    // undefined.
    const double last = std::min(*exp + leeway, kLatest);
    *valid_until = std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(std::floor(last))));
  }
  // A missing `sub` gives an empty name and a missing scope claim gives kNone; neither makes the
  // token invalid.
  return Identity{.name = stringMember(*claims, "sub").value_or(""),
                  .scope = scopeOf(claims->if_contains(options.scope_claim))};
}

}  // namespace quorrel::platform::auth
