/*
 * Decides who a request comes from, given its Authorization header, and whether that identity's
 * scope is enough. Tokens that look like a JWT go to the verifier when one is configured, and
 * others to the token set. The loaded credentials form an immutable snapshot behind a shared
 * pointer: each request takes one copy and works on it to the end, while Reload swaps in a new
 * one. The memory of verified JWTs is part of the snapshot, so a reload also forgets what the old
 * keys had accepted.
 */
#include "internal/platform/auth/authenticator.h"

#include <cstring>

#include "internal/base/ascii.h"

namespace quorrel::platform::auth {

namespace {

bool isTokenChar(char c) {
  // The characters of a token68 (letters, digits, -._~+/ and trailing '=').
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '+' || c == '/' || c == '=';
}

}  // namespace

std::size_t Authenticator::Remembered::DigestHash::operator()(const Digest& d) const noexcept {
  // The digest is uniform already: its first bytes are a hash.
  std::size_t out = 0;
  // Copied byte by byte, since the digest needn't be aligned for a size_t.
  std::memcpy(&out, d.data(), sizeof out);
  return out;
}

// Returns a copy, because Add may clear the map as soon as the lock is released. The exact second
// of `valid_until` still counts as valid. An expired entry isn't removed here and goes on counting
// towards the limit.
std::optional<Identity> Authenticator::Remembered::Find(const Digest& digest,
                                                        std::chrono::system_clock::time_point now) const {
  std::lock_guard lock(mu_);
  const auto it = entries_.find(digest);
  if (it == entries_.end() || now > it->second.valid_until) return std::nullopt;
  return it->second.identity;
}

void Authenticator::Remembered::Add(const Digest& digest, const Identity& identity,
                                    std::chrono::system_clock::time_point valid_until) {
  std::lock_guard lock(mu_);
  // A full map is emptied whole, which keeps memory bounded without tracking age. The price is one
  // more signature check for each token still in use.
  if (entries_.size() >= kMaxRemembered) entries_.clear();
  // Two requests can verify the same new token at once; the later one simply overwrites the entry.
  entries_.insert_or_assign(digest, Entry{.identity = identity, .valid_until = valid_until});
}

// An empty `now` selects the system clock; passing one lets a caller set the time.
Authenticator::Authenticator(Sources sources, Clock now, std::shared_ptr<const Credentials> credentials)
    : sources_(std::move(sources)),
      now_(now ? std::move(now) : Clock(std::chrono::system_clock::now)),
      credentials_(std::move(credentials)) {}

// One source that fails to load fails the whole read, so a partly loaded set is never returned.
base::Result<std::shared_ptr<const Authenticator::Credentials>> Authenticator::read(const Sources& sources) {
  auto out = std::make_shared<Credentials>();
  if (!sources.tokens_file.empty()) {
    auto tokens = TokenSet::Load(sources.tokens_file);
    if (!tokens) return std::unexpected(tokens.error());
    out->tokens = std::move(*tokens);
  }
  if (!sources.jwt_keys_file.empty() || !sources.jwt_secret_file.empty()) {
    auto jwt = JWTVerifier::Load(sources.jwt_keys_file, sources.jwt_secret_file, sources.jwt);
    if (!jwt) return std::unexpected(jwt.error());
    out->jwt = std::move(*jwt);
  }
  // With nothing configured, loading fails here instead of yielding an authenticator that refuses
  // every token.
  if (!out->tokens && !out->jwt) return std::unexpected(base::Internal("no source of credentials"));
  return std::shared_ptr<const Credentials>(std::move(out));
}

base::Result<std::unique_ptr<Authenticator>> Authenticator::Load(Sources sources, Clock now) {
  auto credentials = read(sources);
  if (!credentials) return std::unexpected(credentials.error());
  return std::unique_ptr<Authenticator>(new Authenticator(std::move(sources), std::move(now), std::move(*credentials)));
}

base::Status Authenticator::Reload() {
  // The files are read before the lock is taken, so requests don't wait for them. On an error the
  // current credentials stay in force.
  auto credentials = read(sources_);
  if (!credentials) return std::unexpected(credentials.error());
  // The old credentials are freed once the lock is released, or by the last
  // request still using them.
  std::lock_guard lock(mu_);
  credentials_.swap(*credentials);
  return base::OK();
}

std::vector<std::string> Authenticator::Skipped() const {
  const std::shared_ptr<const Credentials> credentials = current();
  if (!credentials->jwt) return {};
  return credentials->jwt->skipped();
}

// The lock covers only the copy of the pointer. The copy keeps the credentials alive for the
// caller even when Reload replaces them meanwhile.
std::shared_ptr<const Authenticator::Credentials> Authenticator::current() const {
  std::lock_guard lock(mu_);
  return credentials_;
}

// The result is a view into `authorization`, which must outlive it. Another scheme, such as "Basic
// abc", counts as missing; "Bearer" with nothing behind it is invalid. The scheme's case is
// ignored and extra spaces are skipped, so "bearer  abc" gives "abc", while "Bearer a b" is
// invalid because of the inner space.
std::expected<std::string_view, Refusal> Authenticator::bearerToken(const std::string* authorization) {
  if (authorization == nullptr) return std::unexpected(Refusal::kMissing);
  std::string_view value = *authorization;
  const std::size_t space = value.find(' ');
  if (!base::EqualsFold(value.substr(0, space), "Bearer")) return std::unexpected(Refusal::kMissing);
  std::string_view token = space == std::string_view::npos ? std::string_view() : value.substr(space + 1);
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  if (token.empty()) return std::unexpected(Refusal::kInvalid);
  for (const char c : token) {
    if (!isTokenChar(c)) return std::unexpected(Refusal::kInvalid);
  }
  return token;
}

// Follows the path of Authenticate up to the costly step without taking it. The answer is a
// forecast: a reload or another request can change the outcome before Authenticate runs.
bool Authenticator::NeedsSignatureCheck(const std::string* authorization) const {
  const auto token = bearerToken(authorization);
  if (!token) return false;
  const std::shared_ptr<const Credentials> credentials = current();
  if (!credentials->jwt || !LooksLikeJWT(*token)) return false;
  if (credentials->remembered.Find(SHA256(*token), now_())) return false;
  return credentials->jwt->MayVerify(*token);
}

std::expected<Identity, Refusal> Authenticator::Authenticate(const std::string* authorization, Scope needed) const {
  const auto bearer = bearerToken(authorization);
  if (!bearer) return std::unexpected(bearer.error());
  const std::string_view token = *bearer;
  const std::shared_ptr<const Credentials> credentials = current();
  std::expected<Identity, Refusal> identity = std::unexpected(Refusal::kInvalid);
  // With a verifier configured, a token of this shape is never looked up in the token set, even
  // when verification fails. Without one it is treated as a plain token.
  if (credentials->jwt && LooksLikeJWT(token)) {
    const auto now = now_();
    // The memory is keyed by the digest, so it doesn't hold the token itself.
    const Digest digest = SHA256(token);
    if (auto known = credentials->remembered.Find(digest, now)) {
      identity = std::move(*known);
    } else {
      std::chrono::system_clock::time_point valid_until;
      identity = credentials->jwt->Verify(token, now, &valid_until);
      // Only successes are remembered; a refused token is verified again each time it comes.
      if (identity) credentials->remembered.Add(digest, *identity, valid_until);
    }
  } else if (credentials->tokens) {
    if (const TokenSet::Entry* entry = credentials->tokens->Find(token)) {
      identity = Identity{.name = entry->name, .scope = entry->scope};
    }
  }
  // Checked after the lookup and not stored with it, so one remembered identity serves requests
  // needing different scopes. The comparison relies on Scope's values rising with the rights they
  // give.
  if (identity && identity->scope < needed) return std::unexpected(Refusal::kScope);
  return identity;
}

}  // namespace quorrel::platform::auth
