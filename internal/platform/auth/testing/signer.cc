/*
 * Generates key pairs with OpenSSL, exports their public halves as PEM or JWK, and signs compact
 * tokens with them for tests. The factories fill a Key, whose `alg`, `curve` and `pkey` then steer
 * the later calls: Sign builds a header and passes it to SignRaw, which signs with the private key
 * or, when there is none, hands over to HMACToken. Headers and claims are taken as given, so tests
 * can also make tokens that a verifier must refuse. A failed OpenSSL call that is checked ends the
 * process.
 */
#include "internal/platform/auth/testing/signer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/platform/auth/base64url.h"

namespace quorrel::platform::auth::testing {

namespace {

// Aborts instead of returning an error, so the code after a call can rely on its result.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "signer: %s failed\n", what);
    std::abort();
  }
}

std::string b64(std::string_view bytes) {
  return Base64URLEncode({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

// Encodes a number as big-endian bytes. With `pad` 0 it takes the fewest bytes, as a JWK wants for
// n and e: 65537 becomes 3 bytes, "AQAB". With `pad` set, zeros fill the front, so a P-256
// coordinate that fits in 31 bytes still gives 32.
std::string bnParam(EVP_PKEY* pkey, const char* name, int pad = 0) {
  // Null makes OpenSSL allocate the number, which is then freed here.
  BIGNUM* bn = nullptr;
  check(EVP_PKEY_get_bn_param(pkey, name, &bn) == 1, "get parameter");
  std::vector<unsigned char> out(static_cast<std::size_t>(pad > 0 ? pad : BN_num_bytes(bn)));
  check(BN_bn2binpad(bn, out.data(), static_cast<int>(out.size())) > 0, "bn2bin");
  BN_free(bn);
  return Base64URLEncode(out);
}

}  // namespace

// A null `pkey` marks a shared secret, and a `curve` that is not empty marks an EC key; the
// methods branch on these two. Owns `pkey`.
struct Signer::Key {
  std::string alg;
  std::string curve;  // of an EC key
  EVP_PKEY* pkey = nullptr;
  std::string secret;
  ~Key() { EVP_PKEY_free(pkey); }
};

Signer::Signer(std::unique_ptr<Key> key) : key_(std::move(key)) {}
Signer::Signer(Signer&&) noexcept = default;
Signer& Signer::operator=(Signer&&) noexcept = default;
Signer::~Signer() = default;

// RS and PS algorithms use the same kind of key, so `alg` is only stored here and decides the
// padding and digest in SignRaw.
Signer Signer::RSA(int bits, std::string alg) {
  auto key = std::make_unique<Key>();
  key->alg = std::move(alg);
  key->pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  check(key->pkey != nullptr, "RSA key");
  return Signer(std::move(key));
}

Signer Signer::P256() { return EC("P-256"); }

Signer Signer::EC(std::string curve) {
  auto key = std::make_unique<Key>();
  key->alg = curve == "P-256" ? "ES256" : curve == "P-384" ? "ES384" : "ES512";
  key->pkey = EVP_EC_gen(curve.c_str());
  // Moved only after the curve name has been used to choose the algorithm and generate the key.
  key->curve = std::move(curve);
  check(key->pkey != nullptr, "EC key");
  return Signer(std::move(key));
}

// `alg` changes only the name in the header; the signature is made the same way for either name.
Signer Signer::Ed25519(std::string alg) {
  auto key = std::make_unique<Key>();
  key->alg = std::move(alg);
  key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  check(key->pkey != nullptr, "Ed25519 key");
  return Signer(std::move(key));
}

Signer Signer::Secret(std::string secret) {
  auto key = std::make_unique<Key>();
  key->alg = "HS256";
  key->secret = std::move(secret);
  return Signer(std::move(key));
}

const std::string& Signer::alg() const { return key_->alg; }

// Bytes in one coordinate, and in r or s of a signature. P-521 needs 66, as 521 bits do not fit in
// 65 bytes. Meaningful for EC keys only.
int Signer::half() const { return key_->curve == "P-256" ? 32 : key_->curve == "P-384" ? 48 : 66; }

std::string Signer::PublicPEM() const {
  if (key_->pkey == nullptr) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && PEM_write_bio_PUBKEY(bio, key_->pkey) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // Copied before BIO_free, since `data` points into memory the BIO owns.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Names neither `alg` nor `use`, so tests can append them before the closing brace. `kid` is
// inserted without escaping. Empty for a shared secret.
std::string Signer::JWK(std::string_view kid) const {
  if (key_->pkey == nullptr) return {};
  std::string out = "{";
  if (!kid.empty()) out += "\"kid\":\"" + std::string(kid) + "\",";
  if (EVP_PKEY_is_a(key_->pkey, "RSA")) {
    out += "\"kty\":\"RSA\",\"n\":\"" + bnParam(key_->pkey, OSSL_PKEY_PARAM_RSA_N) + "\",\"e\":\"" +
           bnParam(key_->pkey, OSSL_PKEY_PARAM_RSA_E) + "\"";
  } else if (!key_->curve.empty()) {
    // Coordinates have a fixed width in a JWK, leading zeros included.
    const int size = half();
    out += "\"kty\":\"EC\",\"crv\":\"" + key_->curve + "\",\"x\":\"" +
           bnParam(key_->pkey, OSSL_PKEY_PARAM_EC_PUB_X, size) + "\",\"y\":\"" +
           bnParam(key_->pkey, OSSL_PKEY_PARAM_EC_PUB_Y, size) + "\"";
  } else {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    check(EVP_PKEY_get_raw_public_key(key_->pkey, raw, &length) == 1, "raw public key");
    out += "\"kty\":\"OKP\",\"crv\":\"Ed25519\",\"x\":\"" + Base64URLEncode({raw, length}) + "\"";
  }
  return out + "}";
}

std::string Signer::Sign(std::string_view claims, std::string_view kid) const {
  std::string header = "{\"alg\":\"" + key_->alg + "\",\"typ\":\"JWT\"";
  if (!kid.empty()) header += ",\"kid\":\"" + std::string(kid) + "\"";
  return SignRaw(header + "}", claims);
}

// Signs by the signer's own algorithm and never reads `header`, which may name another one or not
// be JSON at all.
std::string Signer::SignRaw(std::string_view header, std::string_view claims) const {
  if (key_->pkey == nullptr) return HMACToken(key_->secret, header, claims);
  const std::string input = b64(header) + "." + b64(claims);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const std::string_view alg = key_->alg;
  // The digest follows from the ending: RS256, PS256 and ES256 all take SHA-256. The two Ed25519
  // names match no ending and get null, which OpenSSL requires for that key type.
  const EVP_MD* md = alg.ends_with("256") ? EVP_sha256()
                     : alg.ends_with("384") ? EVP_sha384()
                     : alg.ends_with("512") ? EVP_sha512()
                                            : nullptr;
  // Belongs to `ctx` and is freed with it.
  EVP_PKEY_CTX* pctx = nullptr;
  check(EVP_DigestSignInit(ctx, &pctx, md, nullptr, key_->pkey) == 1, "sign init");
  if (alg.starts_with("PS")) {
    // JWS wants a PSS salt as long as the digest, so 32 bytes for PS256.
    check(EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1,
          "PSS");
  }
  std::size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  // The call without a buffer asks for the size. For ECDSA that is an upper bound, hence the
  // resize after signing.
  check(EVP_DigestSign(ctx, nullptr, &length, data, input.size()) == 1, "sign size");
  std::string sig(length, '\0');
  check(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &length, data, input.size()) == 1,
        "sign");
  sig.resize(length);
  EVP_MD_CTX_free(ctx);
  if (!key_->curve.empty()) {
    // DER to the r || s form of JWS.
    const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
    // Advances the pointer it is given, which is why `p` is a separate variable.
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    check(es != nullptr, "DER signature");
    const int size = half();
    // DER integers vary in length, while JWS wants both halves at full width: 64 bytes in all for
    // P-256, 96 for P-384 and 132 for P-521.
    std::vector<unsigned char> raw(static_cast<std::size_t>(2 * size));
    BN_bn2binpad(ECDSA_SIG_get0_r(es), raw.data(), size);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), raw.data() + size, size);
    ECDSA_SIG_free(es);
    sig.assign(reinterpret_cast<char*>(raw.data()), raw.size());
  }
  return input + "." + b64(sig);
}

// Always uses HMAC with SHA-256, whatever `header` names. `secret` may be any bytes, so a test can
// key it with the text of a public key.
std::string HMACToken(std::string_view secret, std::string_view header, std::string_view claims) {
  const std::string input = b64(header) + "." + b64(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  check(HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
             reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &length) != nullptr,
        "HMAC");
  return input + "." + Base64URLEncode({mac, length});
}

// Joins the keys as they are, without checking them; an empty list gives {"keys":[]}.
std::string JWKS(std::initializer_list<std::string> jwks) {
  std::string out = "{\"keys\":[";
  bool first = true;
  for (const std::string& jwk : jwks) {
    if (!first) out += ",";
    out += jwk;
    first = false;
  }
  return out + "]}";
}

}  // namespace quorrel::platform::auth::testing
