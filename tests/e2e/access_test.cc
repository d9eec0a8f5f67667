// Access control on the real binary: a table of credentials against every
// guarded route, what stays open, the refusals in the metrics and the
// access log, the SIGHUP reload of the token file, and the settings' errors.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "internal/platform/auth/base64url.h"
#include "internal/platform/auth/testing/signer.h"
#include "internal/platform/auth/token_file.h"
#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace auth = platform::auth;
using auth::testing::Signer;

// Returns the token a client sends and puts the matching line for the token file in `*line`.
// EXPECT is used because ASSERT needs a function returning void, so a failed mint is recorded, the
// result is empty and `*line` stays as it was.
std::string mustMint(const std::string& name, auth::Scope scope, std::string* line) {
  auto minted = auth::MintToken(name, scope);
  EXPECT_TRUE(minted.has_value());
  if (!minted) return "";
  *line = minted->line;
  return minted->token;
}

// The exp and nbf claims count whole seconds since the Unix epoch, so the value can go into
// claims() after simple addition.
int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Joins the JSON by hand and escapes nothing, so the arguments must be text that needs no
// escaping. `more` is raw JSON members without the leading comma: `"nbf":5` after an exp of 9
// gives `"exp":9,"nbf":5}`. Without it the token has no scope claim.
std::string claims(const std::string& iss, const std::string& aud, int64_t exp, const std::string& more = "") {
  return R"({"sub":"idp-user","iss":")" + iss + R"(","aud":")" + aud + R"(","exp":)" + std::to_string(exp) +
         (more.empty() ? "" : "," + more) + "}";
}

// Encodes one segment of a token put together by hand, for headers and signatures that a Signer is
// not used for, such as the "alg none" row.
std::string b64(const std::string& text) {
  return auth::Base64URLEncode({reinterpret_cast<const unsigned char*>(text.data()), text.size()});
}

constexpr char kIssuer[] = "https://id.example";
constexpr char kAudience[] = "quorrel";

// Runs the whole table against one server that accepts both token file entries and signed tokens,
// then checks the metrics and log lines those same requests left behind. The later checks depend
// on exactly these requests having been sent, so an extra request to a guarded route before the
// scrape can break the counts.
TEST(AccessTest, EveryCredentialCaseOnEveryGuardedRoute) {
  TempDir dir;
  std::string reader_line, writer_line;
  const std::string reader = mustMint("reader", auth::Scope::kRead, &reader_line);
  const std::string writer = mustMint("writer", auth::Scope::kWrite, &writer_line);
  // Both public keys go into one PEM file, and each signs one of the good tokens below, so the
  // server has to find the right key among keys of different types.
  const Signer rsa = Signer::RSA();
  const Signer ec = Signer::P256();
  const uint16_t admin = FreePort();
  auto server = StartServer({
      {"QUORREL_AUTH_TOKENS_FILE", dir.Write("tokens", "# team\n" + reader_line + "\n" + writer_line + "\n")},
      {"QUORREL_JWT_KEYS_FILE", dir.Write("keys.pem", rsa.PublicPEM() + ec.PublicPEM())},
      {"QUORREL_JWT_ISSUER", kIssuer},
      {"QUORREL_JWT_AUDIENCE", kAudience},
      {"QUORREL_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)},
      {"QUORREL_ACCESS_LOG", "1"},
  });
  // Everything below dereferences both the server and its process, so the test stops here when
  // either is absent.
  if (!server || !server->process) return;
  HTTPClient client(server->port);

  // One reading of the clock serves all the tokens. The good ones last 600 seconds, which the
  // table must finish within; the "not yet valid" token starts at now + 300, so its row must run
  // before that.
  const int64_t now = unixNow();
  // The scope claim is tested in two shapes: a plain string here and an array in the next token.
  const std::string jwt_write = rsa.Sign(claims(kIssuer, kAudience, now + 600, R"("scope":"todos:write")"));
  const std::string jwt_read = ec.Sign(claims(kIssuer, kAudience, now + 600, R"("scope":["todos:read"])"));
  // The same claims as in jwt_write, which the server accepts. Rows that use them with another
  // algorithm or key are therefore refused for the signature and not for what the claims say.
  const std::string good_claims = claims(kIssuer, kAudience, now + 600, R"("scope":"todos:write")");
  std::string tampered = jwt_write;
  // Changes the third character from the end, not the last one: the final character of base64url
  // can hold unused bits, and changing only those might leave the decoded signature the same. The
  // replacement always differs, as 'A' becomes 'B' and anything else becomes 'A'.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';

  // The reader's token with its first character changed: never a token of
  // the file.
  const std::string unknown = (reader[0] == 'x' ? "y" : "x") + reader.substr(1);
  // A request that offers no bearer credential gets the bare scheme, while a refused token also
  // gets an error code. Expired tokens share the invalid_token challenge and differ only in the
  // body and the metric's reason.
  const std::string missing = "Bearer";
  const std::string invalid = R"(Bearer error="invalid_token")";
  const std::string scope = R"(Bearer error="insufficient_scope")";
  struct Case {
    std::string name;
    std::string method, target, body;
    // nullopt sends no Authorization field at all, which differs from sending one with another
    // scheme or an empty token.
    std::optional<std::string> authorization;
    int status;
    std::string want_body;  // exact for refusals; empty: not compared
    std::string challenge;  // WWW-Authenticate; empty: none
  };
  // The writer sends these same bodies successfully, which shows that the reader's 403 comes from
  // the scope and not from the body.
  const std::string todo = R"({"title":"guarded"})";
  const std::string batch = R"({"todos":[{"title":"b"}]})";
  // Order matters, because the rows share the server's data. The reader's refused writes to a1
  // come first, then a 404 proves that none took effect; only then does the writer create a1 and
  // read it, and the signed write token deletes it.
  const Case cases[] = {
      {"none", "GET", "/api/todos", "", std::nullopt, 401, "missing bearer token\n", missing},
      {"another scheme", "GET", "/api/todos", "", "Basic cmVhZGVyOng=", 401, "missing bearer token\n", missing},
      {"bearer without token", "GET", "/api/todos", "", "Bearer", 401, "invalid token\n", invalid},
      {"two tokens", "GET", "/api/todos", "", "Bearer " + reader + " " + writer, 401, "invalid token\n", invalid},
      {"unknown token", "GET", "/api/todos", "", "Bearer " + unknown, 401, "invalid token\n", invalid},
      {"a token file's digest as token", "GET", "/api/todos", "",
       "Bearer " + auth::HexDigest(auth::SHA256(reader)), 401, "invalid token\n", invalid},
      {"read token reads", "GET", "/api/todos", "", "Bearer " + reader, 200, "", ""},
      {"scheme in other case", "GET", "/api/todos", "", "bearer " + reader, 200, "", ""},
      {"read token on POST", "POST", "/api/todos", todo, "Bearer " + reader, 403, "insufficient scope\n", scope},
      {"read token on PUT", "PUT", "/api/todos/a1", todo, "Bearer " + reader, 403, "insufficient scope\n", scope},
      {"read token on DELETE", "DELETE", "/api/todos/a1", "", "Bearer " + reader, 403, "insufficient scope\n", scope},
      {"read token on batch", "PUT", "/api/todos/batch", batch, "Bearer " + reader, 403, "insufficient scope\n",
       scope},
      {"read token on batch POST", "POST", "/api/todos/batch", batch, "Bearer " + reader, 403,
       "insufficient scope\n", scope},
      {"nothing was written", "GET", "/api/todos/a1", "", "Bearer " + reader, 404, "", ""},
      {"write token creates", "PUT", "/api/todos/a1", todo, "Bearer " + writer, 200, "", ""},
      {"write token reads", "GET", "/api/todos/a1", "", "Bearer " + writer, 200, "", ""},
      {"write token on batch", "PUT", "/api/todos/batch", batch, "Bearer " + writer, 204, "", ""},
      {"signed write token", "DELETE", "/api/todos/a1", "", "Bearer " + jwt_write, 204, "", ""},
      {"signed read token reads", "GET", "/api/todos", "", "Bearer " + jwt_read, 200, "", ""},
      {"signed read token writes", "POST", "/api/todos", todo, "Bearer " + jwt_read, 403, "insufficient scope\n",
       scope},
      {"expired", "GET", "/api/todos", "", "Bearer " + rsa.Sign(claims(kIssuer, kAudience, now - 120)), 401,
       "token expired\n", invalid},
      {"not yet valid", "GET", "/api/todos", "",
       "Bearer " + rsa.Sign(claims(kIssuer, kAudience, now + 600, "\"nbf\":" + std::to_string(now + 300))), 401,
       "token expired\n", invalid},
      {"wrong audience", "GET", "/api/todos", "", "Bearer " + rsa.Sign(claims(kIssuer, "other", now + 600)), 401,
       "invalid token\n", invalid},
      {"wrong issuer", "GET", "/api/todos", "",
       "Bearer " + rsa.Sign(claims("https://evil.example", kAudience, now + 600)), 401, "invalid token\n", invalid},
      {"alg none", "GET", "/api/todos", "", "Bearer " + b64(R"({"alg":"none"})") + "." + b64(good_claims) + ".", 401,
       "invalid token\n", invalid},
      {"HMAC keyed with the public key", "GET", "/api/todos", "",
       "Bearer " + auth::testing::HMACToken(rsa.PublicPEM(), R"({"alg":"HS256","typ":"JWT"})", good_claims), 401,
       "invalid token\n", invalid},
      {"tampered signature", "GET", "/api/todos", "", "Bearer " + tampered, 401, "invalid token\n", invalid},
      {"signed by an unknown key", "GET", "/api/todos", "", "Bearer " + Signer::P256().Sign(good_claims), 401,
       "invalid token\n", invalid},
      {"who am I", "GET", "/api/auth", "", "Bearer " + reader, 200, "{\"name\":\"reader\",\"scope\":\"read\"}\n", ""},
      {"who am I, signed", "GET", "/api/auth", "", "Bearer " + jwt_write, 200,
       "{\"name\":\"idp-user\",\"scope\":\"write\"}\n", ""},
      {"who am I, nobody", "GET", "/api/auth", "", std::nullopt, 401, "missing bearer token\n", missing},
      {"health stays open", "GET", "/api/health", "", std::nullopt, 200, "{\"status\":\"ok\"}\n", ""},
      {"preflight stays open", "OPTIONS", "/api/todos", "", std::nullopt, 204, "", ""},
      {"a path that only looks guarded", "GET", "/api/todosx", "", std::nullopt, 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
    const HTTPResponse r = client.Do(c.method, c.target, c.body, headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.want_body.empty()) {
      EXPECT_EQ(r.body, c.want_body);
    }
    // Compared even when the expected value is empty, so answers that are not refusals must carry
    // no challenge.
    EXPECT_EQ(r.Header("www-authenticate"), c.challenge);
    // Each row with a 401 or 403 has a challenge, so a non-empty one also marks the refusals,
    // whose bodies are plain text.
    if (!c.challenge.empty()) {
      EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    }
    // Checked on refusals as well as successes: a page from another origin can read
    // WWW-Authenticate only if the answer exposes it.
    EXPECT_EQ(r.Header("access-control-allow-headers"), "Content-Type, If-Match, If-None-Match, Authorization");
    EXPECT_EQ(r.Header("access-control-expose-headers"), "ETag, WWW-Authenticate");
  }

  // Refusals by reason, and the credential's name, never a token, in the log.
  const std::string want[] = {
      "quorrel_auth_refusals_total{reason=\"missing\"} 3\n",
      "quorrel_auth_refusals_total{reason=\"invalid\"} 10\n",
      "quorrel_auth_refusals_total{reason=\"expired\"} 2\n",
      "quorrel_auth_refusals_total{reason=\"scope\"} 6\n",
      "quorrel_http_requests_total{route=\"/api/todos/\",method=\"PUT\",code=\"403\"} 1\n",
      "quorrel_http_requests_total{route=\"/api/auth\",method=\"GET\",code=\"200\"} 2\n",
  };
  // The wanted counts are sums over the table, so a new row may change them. For example,
  // "missing" is 3 from no header, the Basic scheme and /api/auth without a credential. The
  // newline ending each wanted line keeps 3 from matching 31. The last scrape is kept outside the
  // lambda for the failure message.
  HTTPResponse scrape;
  EXPECT_TRUE(Eventually([&] {
    scrape = Request(admin, "GET", "/metrics");
    return std::ranges::all_of(want, [&](const std::string& line) { return scrape.body.contains(line); });
  })) << scrape.body;
  // The log names the token file entry for one and the sub claim for the other. Waiting for these
  // lines first gives the scan below real access log entries to search.
  EXPECT_TRUE(server->process->WaitForLog(" - writer [", 5s));
  EXPECT_TRUE(server->process->WaitForLog(" - idp-user [", 5s));
  EXPECT_TRUE(server->process->WaitForLog("\"GET /api/todos HTTP/1.1\" 401 ", 5s));
  for (const std::string& line : server->process->Lines()) {
    EXPECT_EQ(line.find(reader), std::string::npos) << line;
    EXPECT_EQ(line.find(writer), std::string::npos) << line;
    // The first twenty characters are enough, and they also catch a token that was logged in
    // shortened form.
    EXPECT_EQ(line.find(jwt_write.substr(0, 20)), std::string::npos) << line;
  }
  EXPECT_EQ(SanitizerReports(*server->process), std::vector<std::string>{});
}

// Replaces the token file twice under a running server, first with a broken file and then with a
// good one. A reload takes effect as a whole or not at all, and it both admits new tokens and
// drops old ones.
TEST(AccessTest, SighupReloadsTheTokenFileAndKeepsItWhenBroken) {
  TempDir dir;
  std::string first_line, second_line;
  const std::string first = "Bearer " + mustMint("first", auth::Scope::kWrite, &first_line);
  const std::string second = "Bearer " + mustMint("second", auth::Scope::kWrite, &second_line);
  const std::string tokens = dir.Write("tokens", first_line + "\n");
  auto server = StartServer({{"QUORREL_AUTH_TOKENS_FILE", tokens}});
  if (!server || !server->process) return;
  HTTPClient client(server->port);
  // Every call goes through the same client, so the checks after a reload do not depend on a new
  // client being made.
  const auto status = [&client](const std::string& authorization) {
    return client.Do("GET", "/api/todos", "", {{"Authorization", authorization}}).status;
  };
  EXPECT_EQ(status(first), 200);
  EXPECT_EQ(status(second), 401);

  dir.Write("tokens", second_line + "\nsecond write\n");
  ASSERT_EQ(::kill(server->process->pid(), SIGHUP), 0);
  // The signal is handled some time after kill() returns, so the log line is the sign that the
  // reload was tried. ASSERT stops the test here, since the status checks would otherwise prove
  // nothing.
  ASSERT_TRUE(server->process->WaitForLog(
      "Reload of access control credentials failed, kept the previous one: " + tokens + ":2: want NAME SCOPE SHA256HEX",
      10s));
  EXPECT_EQ(status(first), 200);
  EXPECT_EQ(status(second), 401);

  dir.Write("tokens", second_line + "\n");
  ASSERT_EQ(::kill(server->process->pid(), SIGHUP), 0);
  // Only after this line is the new file known to be in use; asking earlier could still meet the
  // old credentials.
  ASSERT_TRUE(server->process->WaitForLog("Reloaded access control credentials", 10s));
  EXPECT_EQ(status(first), 401);
  EXPECT_EQ(status(second), 200);
  // A connection that was let in keeps no credential: each request is checked.
  EXPECT_EQ(status(first), 401);
  EXPECT_EQ(SanitizerReports(*server->process), std::vector<std::string>{});
}

TEST(AccessTest, OffByDefaultAndBadSettingsEndStartUp) {
  // Without the files (the scope claim's default spelled out, as an
  // environment file may): no /api/auth, the CORS headers as they were.
  {
    // The scope claim's name may be set with no key configured, whereas the issuer alone ends
    // start-up in the table below.
    auto server = StartServer({{"QUORREL_JWT_SCOPE_CLAIM", "scope"}});
    if (!server || !server->process) return;
    const HTTPResponse r = Request(server->port, "GET", "/api/auth");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Header("www-authenticate"), "");
    EXPECT_EQ(r.Header("access-control-allow-headers"), "Content-Type, If-Match, If-None-Match");
    EXPECT_EQ(r.Header("access-control-expose-headers"), "ETag");
    EXPECT_EQ(Request(server->port, "GET", "/api/todos").status, 200);
  }

  const std::string dsn = TestServerDSN();
  TempDir dir;
  std::string line;
  (void)mustMint("ok", auth::Scope::kRead, &line);
  // The second line stands for a secret put in the file by mistake. The error has to give the file
  // and line number without quoting the text.
  const std::string bad_tokens = dir.Write("tokens", line + "\nsecret-token-text read\n");
  const std::string short_secret = dir.Write("secret", "short\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"QUORREL_AUTH_TOKENS_FILE", bad_tokens}}, bad_tokens + ":2: want NAME SCOPE SHA256HEX"},
      {{{"QUORREL_AUTH_TOKENS_FILE", "/nonexistent/tokens"}}, "/nonexistent/tokens: No such file or directory"},
      {{{"QUORREL_JWT_SECRET_FILE", short_secret}}, short_secret + ": the JWT secret must be 32 bytes or longer"},
      {{{"QUORREL_JWT_ISSUER", kIssuer}},
       "invalid QUORREL_JWT_ISSUER \"https://id.example\": needs QUORREL_JWT_KEYS_FILE or QUORREL_JWT_SECRET_FILE"},
  };
  // The failed starts share one database, dropped after the loop. The checks inside use EXPECT, so
  // a mismatch does not skip the drop.
  const std::string db = CreateDatabase(dsn, "e2e");
  for (const Case& c : cases) {
    // The lines of each failed start are searched for the misplaced text, though only the first
    // case has it in its file.
    for (const std::string& l : ExpectFailedStart(DSNFor(dsn, db), c.env, c.want)) {
      EXPECT_EQ(l.find("secret-token-text"), std::string::npos) << l;
    }
  }
  DropDatabase(dsn, db);
}

// Credentials built to cost the server: large, deeply nested, many, or of
// bytes no token has. Each is refused as a credential and the process serves
// on. (Header fields stay under 64 KiB, the largest the HTTP parser takes.)
TEST(AccessTest, HostileCredentialsAreRefusedAndHurtNothing) {
  TempDir dir;
  std::string line;
  const std::string token = mustMint("ok", auth::Scope::kRead, &line);
  // These keys are given as a JWKS with the kid "k", unlike the PEM file of the first test, so a
  // token naming the kid "other" can be refused even though its signature is good.
  const Signer ed = Signer::Ed25519();
  auto server = StartServer({{"QUORREL_AUTH_TOKENS_FILE", dir.Write("tokens", line + "\n")},
                             {"QUORREL_JWT_KEYS_FILE", dir.Write("keys.jwks", auth::testing::JWKS({ed.JWK("k")}))}});
  if (!server || !server->process) return;
  const int64_t exp = unixNow() + 600;
  // Brackets that are opened and never closed: a parser that recurses for each level would go
  // 40,000 calls deep before finding the error.
  const std::string deep(40000, '[');
  // With a ten-digit exp this is 45,027 bytes, or 60,036 characters in base64url, which leaves
  // room for the header and signature below 64 KiB. It has no scope claim, so the token passes
  // verification and gets 403, not 401.
  const std::string big_claims = R"({"sub":")" + std::string(45000, 'x') + R"(","exp":)" + std::to_string(exp) + "}";
  struct Case {
    std::string name;
    // A list of pairs and not a map, because one case sends Authorization twice.
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"a token of 60 KB", {{"Authorization", "Bearer " + std::string(60000, 'a')}}, 401},
      {"a signed token of 60 KB, validly signed", {{"Authorization", "Bearer " + ed.Sign(big_claims)}}, 403},
      {"a header nested 40,000 deep", {{"Authorization", "Bearer " + b64(deep) + "." + b64("{}") + ".AAAA"}}, 401},
      {"claims nested 40,000 deep, validly signed", {{"Authorization", "Bearer " + ed.SignRaw(R"({"alg":"EdDSA"})", deep)}},
       401},
      {"a kid no key has", {{"Authorization", "Bearer " + ed.Sign(claims(kIssuer, kAudience, exp), "other")}}, 401},
      {"bytes outside a token", {{"Authorization", "Bearer caf\xc3\xa9;x"}}, 401},
      {"two fields, the second good", {{"Authorization", "Bearer x"}, {"Authorization", "Bearer " + token}}, 401},
      {"a thousand dots", {{"Authorization", "Bearer " + std::string(1000, '.')}}, 401},
  };
  HTTPClient client(server->port);
  // The health check after each case ties a server that stopped answering to the credential that
  // caused it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const HTTPResponse r = client.Do("GET", "/api/todos", "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 200);
    EXPECT_EQ(Request(server->port, "GET", "/api/health").status, 200);
  }
  // An ordinary token must still work after all the refusals.
  EXPECT_EQ(client.Do("GET", "/api/todos", "", {{"Authorization", "Bearer " + token}}).status, 200);
  // A wait of zero only polls: no value means that the process is still running.
  EXPECT_FALSE(server->process->WaitExit(0ms).has_value()) << "the server exited";
  EXPECT_EQ(SanitizerReports(*server->process), std::vector<std::string>{});
}

// Runs the real binary's mint-token command and checks its output: the token on the first line,
// then the line to put in the token file.
TEST(AccessTest, MintTokenPrintsATokenAndItsLine) {
  const std::string command = ServerBinary() + " mint-token deploy-bot write";
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[512];
  std::string out;
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end before pclose, which waits for the command; a result of 0 means
  // it exited with status 0.
  EXPECT_EQ(::pclose(p), 0);
  const std::size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  const std::string token = out.substr(0, nl);
  EXPECT_EQ(token.size(), 43u);
  // Comparing all the remaining output also rules out any further text. The digest is taken over
  // the token's characters as printed, not over decoded bytes.
  EXPECT_EQ(out.substr(nl + 1), "deploy-bot write " + auth::HexDigest(auth::SHA256(token)) + "\n");
}

}  // namespace
}  // namespace quorrel::e2e
