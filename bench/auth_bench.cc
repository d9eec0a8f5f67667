// CPU time of one credential check, as the access-control guard makes it for
// every request to a guarded route: Authenticator::Authenticate on the
// request's Authorization value. Tokens of a file of 10 and 1,000 lines, and
// signed tokens of each algorithm.
//   build/release/bench/auth_bench
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/auth/authenticator.h"
#include "internal/platform/auth/testing/signer.h"

namespace {

namespace auth = quorrel::platform::auth;

const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1800000000)};
constexpr char kClaims[] = R"({"sub":"bench","iss":"https://id.example","aud":"quorrel","exp":1800000600,"scope":"todos:write"})";

// A file with `text`, removed at exit.
std::string tempFile(const std::string& text) {
  char name[] = "/tmp/quorrel-auth-bench-XXXXXX";
  const int fd = mkstemp(name);
  ::close(fd);
  std::ofstream(name) << text;
  static std::vector<std::string> files;
  if (files.empty()) std::atexit([] {
      for (const std::string& f : files) std::remove(f.c_str());
    });
  files.emplace_back(name);
  return name;
}

void checkTokens(benchmark::State& state, bool known) {
  const int lines = static_cast<int>(state.range(0));
  std::string file;
  std::string header;
  for (int i = 0; i < lines; ++i) {
    auto minted = auth::MintToken("client" + std::to_string(i), auth::Scope::kWrite);
    file += minted->line + "\n";
    if (i == lines - 1) header = "Bearer " + minted->token;
  }
  if (!known) header = "Bearer " + auth::MintToken("other", auth::Scope::kWrite)->token;
  auto authenticator = auth::Authenticator::Load({.tokens_file = tempFile(file)});
  for (auto _ : state) {
    auto got = (*authenticator)->Authenticate(&header, auth::Scope::kWrite);
    benchmark::DoNotOptimize(got);
    if (got.has_value() != known) state.SkipWithError("wrong outcome");
  }
}
BENCHMARK_CAPTURE(checkTokens, known, true)->Arg(10)->Arg(1000);
BENCHMARK_CAPTURE(checkTokens, unknown, false)->Arg(10)->Arg(1000);

// `first_sight`: every request brings a token not seen lately (more tokens
// than are remembered, in turn), so each costs a signature check; otherwise
// one token again and again, as a client sends it.
void checkSigned(benchmark::State& state, const auth::testing::Signer& signer, bool first_sight) {
  const bool secret = signer.alg() == "HS256";
  const std::string secret_text(40, 's');
  auth::Sources sources{.jwt = {.issuer = "https://id.example", .audience = "quorrel"}};
  if (secret) {
    sources.jwt_secret_file = tempFile(secret_text);
  } else {
    sources.jwt_keys_file = tempFile(signer.PublicPEM());
  }
  auto authenticator = auth::Authenticator::Load(sources, [] { return kNow; });
  if (!authenticator) return state.SkipWithError(authenticator.error().text().c_str());
  std::vector<std::string> headers;
  const int count = first_sight ? 4500 : 1;
  for (int i = 0; i < count; ++i) {
    std::string claims = kClaims;
    claims.insert(1, "\"jti\":\"" + std::to_string(i) + "\",");
    headers.push_back("Bearer " + signer.Sign(claims));
  }
  std::size_t next = 0;
  for (auto _ : state) {
    auto got = (*authenticator)->Authenticate(&headers[next], auth::Scope::kWrite);
    benchmark::DoNotOptimize(got);
    if (!got) state.SkipWithError("refused");
    if (++next == headers.size()) next = 0;
  }
}
BENCHMARK_CAPTURE(checkSigned, HS256, auth::testing::Signer::Secret(std::string(40, 's')), false);
BENCHMARK_CAPTURE(checkSigned, EdDSA, auth::testing::Signer::Ed25519(), false);
BENCHMARK_CAPTURE(checkSigned, ES256, auth::testing::Signer::P256(), false);
BENCHMARK_CAPTURE(checkSigned, RS256, auth::testing::Signer::RSA(), false);
BENCHMARK_CAPTURE(checkSigned, HS256_first_sight, auth::testing::Signer::Secret(std::string(40, 's')), true);
BENCHMARK_CAPTURE(checkSigned, EdDSA_first_sight, auth::testing::Signer::Ed25519(), true);
BENCHMARK_CAPTURE(checkSigned, ES256_first_sight, auth::testing::Signer::P256(), true);
BENCHMARK_CAPTURE(checkSigned, RS256_first_sight, auth::testing::Signer::RSA(), true);

void checkMissing(benchmark::State& state) {
  auto authenticator = auth::Authenticator::Load({.tokens_file = tempFile("")});
  for (auto _ : state) {
    auto got = (*authenticator)->Authenticate(nullptr, auth::Scope::kRead);
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(checkMissing);

}  // namespace

BENCHMARK_MAIN();
