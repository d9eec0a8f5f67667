/*
 * Reads token files into a TokenSet, looks tokens up in it, and mints new tokens along with their
 * lines. Load passes the text from ReadSecretFile to Parse, which gives up at the first bad line.
 * Find and MintToken meet only through the digest: both run SHA256 over the token's text, so a
 * change to one side's hashing would shut out tokens made by the other.
 */
#include "internal/platform/auth/token_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/auth/base64url.h"

namespace quorrel::platform::auth {

namespace {

base::Error invalidFile(std::string text) {
  return base::Error(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Bytes from 0x80 up are refused whether char is signed (they are negative, so below 0x20) or
// unsigned. Empty text is refused too.
bool isVisible(std::string_view text) {
  for (const char c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return !text.empty();
}

// The blank-separated fields of `line`.
std::vector<std::string_view> fields(std::string_view line) {
  // The views point into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Blanks at the end of the line leave an empty run here, which is not a field.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Capitals give -1, so a digest in upper case is refused.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parseDigest(std::string_view hex, Digest& out) {
  // Checked first, as the loop indexes `hex` by the size of `out`. On a later failure `out` may be
  // partly written.
  if (hex.size() != out.size() * 2) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(hex[2 * i]);
    const int lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return true;
}

// Fetched once: an implicit fetch on every digest costs more than the digest.
const EVP_MD* sha256() {
  // Kept for the life of the process; the initialization of a local static is thread-safe.
  static const EVP_MD* const kMD = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return kMD;
}

}  // namespace

Digest SHA256(std::string_view text) {
  Digest out{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), out.data(), &length, sha256(), nullptr) != 1) {
    // Never expected; an all-zero digest matches no line of a token file.
    out.fill(0);
  }
  return out;
}

std::string HexDigest(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const unsigned char b : digest) {
    // High half first: 0x3f gives "3", then "f", the order parseDigest reads.
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

base::Result<TokenSet> TokenSet::Parse(std::string_view text, std::string_view source) {
  TokenSet set;
  std::size_t number = 0;
  while (!text.empty()) {
    // Skipped lines count too, so the number in an error matches what an editor shows.
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Moves on before any `continue`, or a skipped line would loop forever. A last line without a
    // line feed leaves nothing behind.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A carriage return is not a blank here: left in place it would stick to the digest and make
    // it 65 characters.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::vector<std::string_view> parts = fields(line);
    if (parts.empty() || parts[0].front() == '#') continue;
    const auto fail = [&](std::string_view what) {
      return std::unexpected(
          invalidFile(std::string(source) + ":" + std::to_string(number) + ": " + std::string(what)));
    };
    // Has to come before parts[1] and parts[2] are read.
    if (parts.size() != 3) return fail("want NAME SCOPE SHA256HEX");
    Entry entry;
    if (!isVisible(parts[0])) return fail("the name must be visible ASCII characters");
    entry.name = std::string(parts[0]);
    if (parts[1] == "read") {
      entry.scope = Scope::kRead;
    } else if (parts[1] == "write") {
      entry.scope = Scope::kWrite;
    } else {
      return fail("the scope of " + entry.name + " must be read or write");
    }
    if (!parseDigest(parts[2], entry.digest)) {
      return fail("the digest of " + entry.name + " must be 64 lower-case hexadecimal digits");
    }
    // Duplicate digests are kept; Find then returns the earliest.
    set.entries_.push_back(std::move(entry));
  }
  return set;
}

base::Result<TokenSet> TokenSet::Load(const std::string& path) {
  auto text = ReadSecretFile(path);
  if (!text) return std::unexpected(text.error());
  return Parse(*text, path);
}

// The result points into the set's own entries, so it must not outlive them.
const TokenSet::Entry* TokenSet::Find(std::string_view token) const {
  const Digest digest = SHA256(token);
  const Entry* found = nullptr;
  for (const Entry& entry : entries_) {
    // Every entry is compared, whether or not an earlier one matched.
    const bool same = CRYPTO_memcmp(entry.digest.data(), digest.data(), digest.size()) == 0;
    if (same && found == nullptr) found = &entry;
  }
  return found;
}

base::Result<MintedToken> MintToken(std::string_view name, Scope scope) {
  // The same rule Parse applies: a blank in the name would split the line into four fields.
  if (!isVisible(name)) {
    return std::unexpected(invalidFile("a token's name must be visible ASCII characters, without blanks"));
  }
  // kNone has no spelling that Parse would read back.
  if (scope == Scope::kNone) return std::unexpected(invalidFile("a token's scope must be read or write"));
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) {
    return std::unexpected(base::Internal("mint token: the random generator failed"));
  }
  MintedToken out;
  out.token = Base64URLEncode(random);
  // Used instead of memset, which a compiler may drop for a buffer that is not read again.
  OPENSSL_cleanse(random, sizeof random);
  // Hashes the 43 characters and not the 32 random bytes, because the characters are what Find is
  // given.
  out.line = std::string(name) + " " + std::string(ScopeName(scope)) + " " + HexDigest(SHA256(out.token));
  return out;
}

base::Result<std::string> ReadSecretFile(const std::string& path) {
  const auto fail = [&path](int err) {
    return std::unexpected(base::Error(std::error_code(err, std::generic_category()),
                                       path + ": " + std::strerror(err)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(err);
    }
    // Zero means the end of the file; a short read is not the end and just adds what it got.
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace quorrel::platform::auth
