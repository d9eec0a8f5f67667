/*
 * Checks signed tokens with OpenSSL against RSA, P-256 and Ed25519 public keys or an HMAC secret.
 * Load reads the files and passes their text to Make, which picks the JWKS or PEM reader and fills
 * a Keys object that does not change afterwards. Verify takes the kind of key from the header's
 * alg, checks the signature over the encoded text as received, and decodes the claims only once
 * that has passed. Validity period, issuer and audience follow, and the scope claim is mapped to a
 * Scope for the caller to compare.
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

#include <boost/json.hpp>
#include <cmath>

#include "internal/platform/auth/base64url.h"
#include "internal/platform/auth/token_file.h"

namespace quorrel::platform::auth {

namespace json = boost::json;

namespace {

// These deleters let unique_ptr release OpenSSL objects on each return path. unique_ptr does not
// call them for a null pointer, so a failed allocation needs no special care.
struct PKeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PKeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MDCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
};
struct BIOFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct BNFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct SigFree {
  void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The key types, each with the one algorithm it signs with.
enum class Kind { kRSA, kP256, kEd25519, kSecret };

// Any other name, "none" included, gives nullopt, which Verify refuses.
std::optional<Kind> kindOfAlg(std::string_view alg) {
  if (alg == "RS256") return Kind::kRSA;
  if (alg == "ES256") return Kind::kP256;
  if (alg == "EdDSA") return Kind::kEd25519;
  if (alg == "HS256") return Kind::kSecret;
  return std::nullopt;
}

constexpr int kMinRSABits = 2048;
// The size of a SHA-256 digest, which is what HS256 produces.
constexpr std::size_t kMinSecretBytes = 32;

// A kid is empty for keys read from PEM and for a JWK without one; such a key is tried whatever
// kid a token names. The readers add an entry only once its pkey is set.
struct PublicKey {
  std::string kid{};
  Kind kind = Kind::kRSA;
  PKey pkey{};
};

base::Error keyError(std::string_view source, std::string what) {
  return base::Error(std::make_error_code(std::errc::invalid_argument), std::string(source) + ": " + what);
}

// The kind of a public key read from PEM or built from a JWK, or why it is
// not usable.
base::Result<Kind> kindOfKey(EVP_PKEY* pkey, std::string_view source) {
  if (EVP_PKEY_is_a(pkey, "RSA")) {
    if (EVP_PKEY_get_bits(pkey) < kMinRSABits) return std::unexpected(keyError(source, "an RSA key of fewer than 2048 bits"));
    return Kind::kRSA;
  }
  if (EVP_PKEY_is_a(pkey, "ED25519")) return Kind::kEd25519;
  if (EVP_PKEY_is_a(pkey, "EC")) {
    char group[64] = {};
    std::size_t length = 0;
    // OpenSSL may report the same curve under either name, so both are accepted.
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) == 1 &&
        (std::string_view(group, length) == "prime256v1" || std::string_view(group, length) == "P-256")) {
      return Kind::kP256;
    }
    return std::unexpected(keyError(source, "an EC key on a curve other than P-256"));
  }
  return std::unexpected(keyError(source, "a key of a type other than RSA, EC P-256 or Ed25519"));
}

// Checks that a key built from parameters is a valid public key (an EC
// point on its curve, say).
bool publicCheck(EVP_PKEY* pkey) {
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  return ctx && EVP_PKEY_public_check(ctx.get()) == 1;
}

// Builds a public key from the pushed parameters, or returns null when OpenSSL rejects them or the
// key fails publicCheck. The builder stays with the caller.
PKey fromParams(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld));
  std::unique_ptr<EVP_PKEY_CTX, PKeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* out = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  PKey key(out);
  if (!publicCheck(key.get())) return nullptr;
  return key;
}

// A member of another type counts as absent, so a numeric kid is treated as no kid at all.
std::optional<std::string> stringMember(const json::object& obj, std::string_view name) {
  const json::value* v = obj.if_contains(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

// Reads the bytes as an unsigned big-endian number, the form in which a JWK gives n and e.
std::unique_ptr<BIGNUM, BNFree> bigNumber(std::string_view bytes) {
  return std::unique_ptr<BIGNUM, BNFree>(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                   static_cast<int>(bytes.size()), nullptr));
}

// The key of one JWK; nullopt for a key this verifier does not use (another
// type, or one for encryption).
base::Result<std::optional<PublicKey>> keyOfJWK(const json::object& jwk, std::string_view source) {
  const auto kty = stringMember(jwk, "kty");
  if (!kty) return std::unexpected(keyError(source, "a key without kty"));
  // A key without "use" is taken as a signing key.
  if (const auto use = stringMember(jwk, "use"); use && *use != "sig") return std::nullopt;
  PublicKey key;
  key.kid = stringMember(jwk, "kid").value_or("");
  const auto fail = [&](std::string what) {
    return std::unexpected(keyError(source, "key " + (key.kid.empty() ? std::string("without kid") : key.kid) + ": " + what));
  };
  // Gives nullopt both for an absent member and for text that is not base64url, so the messages
  // below cover the two cases together.
  const auto member = [&](std::string_view name) -> std::optional<std::string> {
    const auto text = stringMember(jwk, name);
    if (!text) return std::nullopt;
    return Base64URLDecode(*text);
  };
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return std::unexpected(base::Internal("jwks: out of memory"));
  std::optional<std::string> alg = stringMember(jwk, "alg");
  if (*kty == "RSA") {
    key.kind = Kind::kRSA;
    const auto n = member("n");
    const auto e = member("e");
    if (!n || !e) return fail("n and e must be base64url");
    auto bn = bigNumber(*n);
    auto be = bigNumber(*e);
    // The builder keeps pointers to the numbers and copies them only in OSSL_PARAM_BLD_to_param,
    // so bn and be must live until fromParams has run.
    if (!bn || !be || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get()) != 1) {
      return fail("not a usable RSA key");
    }
    key.pkey = fromParams("RSA", bld.get());
  } else if (*kty == "EC") {
    // An absent crv also compares unequal, so such a key is skipped and does not fail the load.
    if (stringMember(jwk, "crv") != "P-256") return std::nullopt;
    key.kind = Kind::kP256;
    const auto x = member("x");
    const auto y = member("y");
    if (!x || !y || x->size() != 32 || y->size() != 32) return fail("x and y must be 32 bytes of base64url");
    // One marker byte and two coordinates of 32 give 65 bytes. The sizes are checked first because
    // a short x would shift y within the point. The string is pushed by reference and must outlive
    // fromParams.
    const std::string point = '\x04' + *x + *y;  // uncompressed form
    if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) != 1) {
      return fail("not a usable EC key");
    }
    key.pkey = fromParams("EC", bld.get());
  } else if (*kty == "OKP") {
    if (stringMember(jwk, "crv") != "Ed25519") return std::nullopt;
    key.kind = Kind::kEd25519;
    const auto x = member("x");
    if (!x || x->size() != 32) return fail("x must be 32 bytes of base64url");
    key.pkey.reset(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(x->data()), x->size()));
  } else {
    return std::nullopt;
  }
  // Each branch leaves pkey null when OpenSSL refuses the key, so this one test covers all three
  // types.
  if (!key.pkey) return fail("not a valid public key");
  auto kind = kindOfKey(key.pkey.get(), source);
  if (!kind) return std::unexpected(kind.error());
  // An alg that kindOfAlg does not know gives nullopt, which differs from each kind, so a key
  // marked for another algorithm fails the load.
  if (alg && kindOfAlg(*alg) != key.kind) return fail("its alg does not suit its type");
  return key;
}

// One malformed key fails the whole set, while keys of unused types are passed over. The result
// may therefore be empty, which Make turns into an error.
base::Result<std::vector<PublicKey>> readJWKS(std::string_view text, std::string_view source) {
  boost::system::error_code ec;
  const json::value doc = json::parse(text, ec);
  if (ec || !doc.is_object()) return std::unexpected(keyError(source, "not a JSON object"));
  const json::value* keys = doc.get_object().if_contains("keys");
  if (keys == nullptr || !keys->is_array()) return std::unexpected(keyError(source, "want {\"keys\": [...]}"));
  std::vector<PublicKey> out;
  for (const json::value& jwk : keys->get_array()) {
    if (!jwk.is_object()) return std::unexpected(keyError(source, "a key that is not an object"));
    auto key = keyOfJWK(jwk.get_object(), source);
    if (!key) return std::unexpected(key.error());
    if (*key) out.push_back(std::move(**key));
  }
  return out;
}

// Reads the PEM blocks one after another; each read advances the BIO past its block. Any block
// that is not a public key, such as a certificate, fails the whole file.
base::Result<std::vector<PublicKey>> readPEM(std::string_view text, std::string_view source) {
  std::unique_ptr<BIO, BIOFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return std::unexpected(base::Internal("pem: out of memory"));
  std::vector<PublicKey> out;
  for (;;) {
    // Stops where no PEM block begins in what is left to read.
    char* rest = nullptr;
    const long left = BIO_get_mem_data(bio.get(), &rest);
    // The PEM reader returns null both at the end of the input and for a bad block. Looking for a
    // further block first means that a null below can only be an error.
    if (left <= 0 || std::string_view(rest, static_cast<std::size_t>(left)).find("-----BEGIN") == std::string_view::npos) {
      break;
    }
    PKey pkey(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    if (!pkey) return std::unexpected(keyError(source, "a PEM block that is not a readable public key"));
    auto kind = kindOfKey(pkey.get(), source);
    if (!kind) return std::unexpected(kind.error());
    out.push_back(PublicKey{.kid = "", .kind = *kind, .pkey = std::move(pkey)});
  }
  return out;
}

// Tells a JWKS, whose document is a JSON object, from PEM text. Leading JSON white space is
// skipped.
bool startsWithBrace(std::string_view text) {
  const std::size_t i = text.find_first_not_of(" \t\r\n");
  return i != std::string_view::npos && text[i] == '{';
}

// A P-256 signature as JWS writes it (r and s, 32 bytes each) in the DER
// form OpenSSL checks; empty when it has another length.
std::string derOfRawSignature(std::string_view raw) {
  if (raw.size() != 64) return {};
  std::unique_ptr<ECDSA_SIG, SigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), 32, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + 32, 32, nullptr);
  // On success sig owns r and s and frees them with itself. On failure they still belong to this
  // function, and BN_free accepts null for whichever was not made.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  // With a null pointer, i2d_ECDSA_SIG allocates the buffer itself, and it has to be released with
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

bool verifyWith(const PublicKey& key, std::string_view signed_part, std::string_view signature) {
  // Declared outside the branch because signature is pointed at it and read again further down.
  std::string der;
  if (key.kind == Kind::kP256) {
    der = derOfRawSignature(signature);
    if (der.empty()) return false;
    signature = der;
  }
  std::unique_ptr<EVP_MD_CTX, MDCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return false;
  // Ed25519 hashes internally and OpenSSL requires a null digest for it. RS256 and ES256 both use
  // SHA-256.
  const char* digest = key.kind == Kind::kEd25519 ? nullptr : "SHA256";
  if (EVP_DigestVerifyInit_ex(ctx.get(), nullptr, digest, nullptr, nullptr, key.pkey.get(), nullptr) != 1) {
    ERR_clear_error();
    return false;
  }
  const bool ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(), reinterpret_cast<const unsigned char*>(signed_part.data()),
                                   signed_part.size()) == 1;
  // A failed check leaves entries in the error queue of the thread, where later OpenSSL calls
  // could mistake them for their own.
  ERR_clear_error();
  return ok;
}

// A claim holding seconds since the epoch: its value, nullopt when absent,
// NaN when it is not a number.
std::optional<double> numericDate(const json::object& claims, std::string_view name) {
  const json::value* v = claims.if_contains(name);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) return std::nan("");
  boost::system::error_code ec;
  const double d = v->to_number<double>(ec);
  return ec ? std::nan("") : d;
}

// The claim may be one string or an array of them; one exact match is enough, and array elements
// of other types are skipped.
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

std::optional<json::object> decodeObject(std::string_view part) {
  const auto text = Base64URLDecode(part);
  if (!text) return std::nullopt;
  boost::system::error_code ec;
  json::value v = json::parse(*text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.get_object());
}

}  // namespace

// What a verifier checks against, filled by Make and only read afterwards. Here mac is non-null
// exactly when a secret is set. The destructor wipes the secret before its memory is returned.
struct JWTVerifier::Keys {
  std::vector<PublicKey> public_keys;
  std::string secret;
  EVP_MAC* mac = nullptr;
  JWTOptions options;

  ~Keys() {
    OPENSSL_cleanse(secret.data(), secret.size());
    EVP_MAC_free(mac);
  }

  // Computes the HMAC of the signed part and compares it with the signature. Each call makes its
  // own context, so concurrent calls share nothing they write to.
  bool verifyHMAC(std::string_view signed_part, std::string_view signature) const {
    if (secret.empty() || mac == nullptr) return false;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    // A writable array because OSSL_PARAM_construct_utf8_string takes a plain char pointer; the
    // size 0 there makes it measure the string itself.
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    unsigned char out[EVP_MAX_MD_SIZE];
    std::size_t length = 0;
    if (!ctx ||
        EVP_MAC_init(ctx.get(), reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(signed_part.data()), signed_part.size()) !=
            1 ||
        EVP_MAC_final(ctx.get(), out, &length, sizeof out) != 1) {
      ERR_clear_error();
      return false;
    }
    // The length comes first, since CRYPTO_memcmp reads that many bytes from both sides. It takes
    // the same time wherever the bytes differ, so timing does not tell how much of a signature
    // matched.
    return length == signature.size() && CRYPTO_memcmp(out, signature.data(), length) == 0;
  }
};

// These members are defined here because unique_ptr needs the complete Keys type to destroy it. A
// moved-from verifier holds no keys, so it may only be assigned to or destroyed.
JWTVerifier::JWTVerifier(std::unique_ptr<Keys> keys) : keys_(std::move(keys)) {}
JWTVerifier::JWTVerifier(JWTVerifier&&) noexcept = default;
JWTVerifier& JWTVerifier::operator=(JWTVerifier&&) noexcept = default;
JWTVerifier::~JWTVerifier() = default;

// Counts the secret as one key.
std::size_t JWTVerifier::key_count() const noexcept {
  return keys_->public_keys.size() + (keys_->secret.empty() ? 0 : 1);
}

// Empty text means that kind of key is not configured; at least one kind must be given. The source
// name serves error messages only.
base::Result<JWTVerifier> JWTVerifier::Make(std::string_view keys_text, std::string_view keys_source,
                                            std::string_view secret, JWTOptions options) {
  auto keys = std::make_unique<Keys>();
  keys->options = std::move(options);
  if (!keys_text.empty()) {
    auto read = startsWithBrace(keys_text) ? readJWKS(keys_text, keys_source) : readPEM(keys_text, keys_source);
    if (!read) return std::unexpected(read.error());
    if (read->empty()) return std::unexpected(keyError(keys_source, "no RSA, EC P-256 or Ed25519 public key"));
    keys->public_keys = std::move(*read);
  }
  if (!secret.empty()) {
    if (secret.size() < kMinSecretBytes) {
      return std::unexpected(base::Error(std::make_error_code(std::errc::invalid_argument),
                                         "the JWT secret must be 32 bytes or longer"));
    }
    keys->secret = std::string(secret);
    // Fetched once here and reused by each verifyHMAC call, which saves a lookup per token.
    keys->mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (keys->mac == nullptr) return std::unexpected(base::Internal("HMAC is not available"));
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
    // Make reads empty text as "no keys configured", so with a secret also set, an empty keys file
    // would otherwise go unnoticed.
    if (keys_text.find_first_not_of(" \t\r\n") == std::string::npos) {
      return std::unexpected(keyError(keys_file, "no key"));
    }
  }
  std::string secret;
  if (!secret_file.empty()) {
    auto text = ReadSecretFile(secret_file);
    if (!text) return std::unexpected(text.error());
    secret = std::move(*text);
    // Removes at most one line ending, the line feed before the carriage return: "abc\r\n" becomes
    // "abc", while "abc\n\n" keeps one line feed.
    if (!secret.empty() && secret.back() == '\n') secret.pop_back();
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    if (secret.empty()) return std::unexpected(keyError(secret_file, "an empty secret"));
  }
  auto out = Make(keys_text, keys_file, secret, std::move(options));
  // Make has taken its own copy, so this one is wiped whether or not it succeeded.
  OPENSSL_cleanse(secret.data(), secret.size());
  // Make does not know the file of the secret, so its name is added here. The match relies on the
  // opening words of Make's message; changing them there means changing them here.
  if (!out && !secret_file.empty() && out.error().text().starts_with("the JWT secret")) {
    return std::unexpected(out.error().Wrap(secret_file));
  }
  return out;
}

// Looks only for exactly two dots: "a.b.c" passes, as does "..", but "a.b" and "a.b.c.d" do not.
// Verify decides whether the parts mean anything.
bool LooksLikeJWT(std::string_view token) noexcept {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return false;
  const std::size_t second = token.find('.', first + 1);
  return second != std::string_view::npos && token.find('.', second + 1) == std::string_view::npos;
}

// The order of the checks decides the refusal: a token that is both expired and from a wrong
// issuer gives kExpired, and one with a bad signature gives kInvalid whatever its dates.
std::expected<Identity, Refusal> JWTVerifier::Verify(std::string_view token,
                                                     std::chrono::system_clock::time_point now) const {
  const auto invalid = std::unexpected(Refusal::kInvalid);
  if (!LooksLikeJWT(token)) return invalid;
  const std::size_t first = token.find('.');
  const std::size_t second = token.find('.', first + 1);
  const std::string_view signed_part = token.substr(0, second);
  const auto header = decodeObject(token.substr(0, first));
  const auto signature = Base64URLDecode(token.substr(second + 1));
  if (!header || !signature) return invalid;
  const auto alg = stringMember(*header, "alg");
  // Extensions this verifier does not know must not be ignored.
  if (!alg || header->contains("crit")) return invalid;
  const auto kind = kindOfAlg(*alg);
  if (!kind) return invalid;
  bool verified = false;
  // The alg picks the kind of key, and only keys of that kind are tried. An HS256 token is thus
  // checked against the secret and never against the bytes of a public key.
  if (*kind == Kind::kSecret) {
    verified = keys_->verifyHMAC(signed_part, *signature);
  } else {
    const auto kid = stringMember(*header, "kid");
    for (const PublicKey& key : keys_->public_keys) {
      // The kid narrows the search only when token and key both have one. Otherwise each key of
      // the right kind is tried until one verifies.
      if (key.kind != *kind || (kid && !key.kid.empty() && key.kid != *kid)) continue;
      if (verifyWith(key, signed_part, *signature)) {
        verified = true;
        break;
      }
    }
  }
  if (!verified) return invalid;

  const auto claims = decodeObject(token.substr(first + 1, second - first - 1));
  if (!claims) return invalid;
  const JWTOptions& options = keys_->options;
  const double at = std::chrono::duration<double>(now.time_since_epoch()).count();
  const auto leeway = static_cast<double>(options.leeway.count());
  const auto exp = numericDate(*claims, "exp");
  const auto nbf = numericDate(*claims, "nbf");
  // Must precede the comparisons below: those with NaN are false, so a malformed date would pass
  // as valid. A missing exp is refused, a missing nbf is not.
  if (!exp || std::isnan(*exp) || (nbf && std::isnan(*nbf))) return invalid;
  // The leeway widens the period at both ends, and the limits themselves still count as valid.
  // With an exp of 1800000100 and a leeway of 30, the token holds up to and including 1800000130.
  if (at > *exp + leeway || (nbf && at < *nbf - leeway)) return std::unexpected(Refusal::kExpired);
  // An absent iss compares unequal to the configured issuer and is refused too. An empty option
  // turns its check off.
  if (!options.issuer.empty() && stringMember(*claims, "iss") != options.issuer) return invalid;
  if (!options.audience.empty() && !audienceMatches(claims->if_contains("aud"), options.audience)) return invalid;
  // A token that names no known scope still verifies, with kNone; refusing it for lack of scope is
  // left to the caller.
  return Identity{.name = stringMember(*claims, "sub").value_or(""),
                  .scope = scopeOf(claims->if_contains(options.scope_claim))};
}

}  // namespace quorrel::platform::auth
