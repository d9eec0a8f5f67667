// The trash on the real binary: deletions kept and restored exactly, the
// retention and its purge, a trash turned off, the access scopes, and two
// processes sharing one trash.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/auth/token_file.h"
#include "internal/platform/sql/sql.h"
#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace json = boost::json;
namespace sql = platform::sql;

// A body that isn't JSON is recorded as a failure together with its text, and a null value is
// returned. Callers that then look up a member of it get an exception, which ends the test.
json::value parse(const HTTPResponse& r) {
  json::error_code ec;
  json::value v = json::parse(r.body, ec);
  EXPECT_FALSE(ec) << r.body;
  return v;
}

// The members of a todo, as GET /api/todos/ID sends them.
json::object todoPart(const json::value& entry) {
  json::object out;
  for (const char* key : {"id", "title", "completed", "dueAt", "content", "sortOrder", "createdAt", "updatedAt"}) {
    out[key] = entry.at(key);
  }
  return out;
}

// Rows of a table of the server's database, or -1 when it can't be read.
int64_t countRows(const std::string& dsn, const std::string& table) {
  // `table` is pasted into the statement as it stands, which lets a caller append a WHERE clause,
  // as the test of the trash turned off does. Pass only fixed text. A failed read gives -1, which
  // no count can equal, so a check for 0 rows never passes by mistake.
  auto db = sql::Db::Open(dsn);
  if (!db) return -1;
  int64_t n = -1;
  const sql::Dest dests[] = {&n};
  if (!(*db)->QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM " + table, {}, dests)) return -1;
  return n;
}

class TrashTest : public ServerTest {};

TEST_F(TrashTest, ADeletedTodoIsKeptAndRestoredExactly) {
  // Every field set, an identifier with a slash, and a creation time and
  // sort order of the client's own.
  const std::string id = "list/one";
  // The slash in the identifier is sent unescaped, so the server has to take the whole rest of the
  // path as the identifier.
  ASSERT_EQ(Do("PUT", "/api/todos/" + id,
               R"({"title":"Renew passport","completed":true,"dueAt":"2031-02-03","content":"form B",)"
               R"("sortOrder":42,"createdAt":"2020-05-06T07:08:09Z"})")
                .status,
            200);
  const HTTPResponse before = Do("GET", "/api/todos/" + id);
  ASSERT_EQ(before.status, 200);

  HTTPResponse del = Do("DELETE", "/api/todos/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  del = Do("DELETE", "/api/todos/" + id);
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.body, "not found\n");
  EXPECT_EQ(Do("GET", "/api/todos").body, "[]\n");

  const HTTPResponse trash = Do("GET", "/api/trash");
  ASSERT_EQ(trash.status, 200);
  EXPECT_EQ(trash.Header("content-type"), "application/json");
  const json::value listed = parse(trash);
  ASSERT_EQ(listed.as_array().size(), 1u) << trash.body;
  // JSON objects compare equal whatever the order of their members, so only names and values
  // matter here.
  EXPECT_EQ(json::value(todoPart(listed.at(0))), parse(before));
  // The deletion was sent without a token, so there is no name to record.
  EXPECT_TRUE(listed.at(0).at("deletedBy").is_null());
  EXPECT_TRUE(std::string(listed.at(0).at("deletedAt").as_string()).ends_with("Z"));

  // One identifier is in the trash and one never existed. The unknown one doesn't fail the
  // request: the answer is still 200 and sorts each identifier into restored, missing or taken.
  const HTTPResponse restored = Do("POST", "/api/trash/restore", R"({"ids":["list/one","never-was"]})");
  ASSERT_EQ(restored.status, 200) << restored.body;
  const json::value outcome = parse(restored);
  ASSERT_EQ(outcome.at("restored").as_array().size(), 1u);
  EXPECT_EQ(outcome.at("restored").at(0), parse(before));
  EXPECT_EQ(outcome.at("missing"), json::parse(R"(["never-was"])"));
  EXPECT_EQ(outcome.at("taken"), json::array());

  // The very todo, down to its tag: editors opened before the deletion
  // can still save conditionally.
  const HTTPResponse after = Do("GET", "/api/todos/" + id);
  EXPECT_EQ(after.body, before.body);
  EXPECT_EQ(after.Header("etag"), before.Header("etag"));
  EXPECT_EQ(Do("GET", "/api/trash").body, "[]\n");
  // Restored once: a second restore finds nothing.
  EXPECT_EQ(parse(Do("POST", "/api/trash/restore", R"({"ids":["list/one"]})")).at("missing"),
            json::parse(R"(["list/one"])"));
}

TEST_F(TrashTest, RestoreOfManyAndOfAnIdentifierTakenAgain) {
  for (const char* id : {"a", "b", "c"}) {
    // For "a" the body comes out as {"title":"a"}: the title equals the identifier, which later
    // tells the old "b" from the new one.
    ASSERT_EQ(Do("PUT", std::string("/api/todos/") + id, std::string(R"({"title":")") + id + "\"}").status, 200);
    ASSERT_EQ(Do("DELETE", std::string("/api/todos/") + id).status, 204);
  }
  // The latest deletion first.
  const json::value listed = parse(Do("GET", "/api/trash"));
  ASSERT_EQ(listed.as_array().size(), 3u);

  // "b" is made anew meanwhile: its entry stays in the trash, the new todo untouched.
  ASSERT_EQ(Do("PUT", "/api/todos/b", R"({"title":"new b"})").status, 200);
  // "a" is named twice but must come back once: of the four names, "a" and "c" are restored, in
  // the order asked, and "b" is reported as taken.
  const json::value outcome = parse(Do("POST", "/api/trash/restore", R"({"ids":["a","b","c","a"]})"));
  std::vector<std::string> ids;
  for (const json::value& t : outcome.at("restored").as_array()) ids.emplace_back(t.at("id").as_string());
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(outcome.at("taken"), json::parse(R"(["b"])"));
  EXPECT_EQ(parse(Do("GET", "/api/todos/b")).at("title"), "new b");
  const json::value left = parse(Do("GET", "/api/trash"));
  ASSERT_EQ(left.as_array().size(), 1u);
  EXPECT_EQ(left.at(0).at("title"), "b");

  // A deletion of the new "b" replaces the older entry.
  ASSERT_EQ(Do("DELETE", "/api/todos/b").status, 204);
  // The trash holds one entry per identifier. Deleting the new "b" therefore leaves one entry, not
  // two, and the title shows that the later deletion won.
  const json::value replaced = parse(Do("GET", "/api/trash"));
  ASSERT_EQ(replaced.as_array().size(), 1u);
  EXPECT_EQ(replaced.at(0).at("title"), "new b");
}

TEST_F(TrashTest, BadRestoreRequestsAndMethods) {
  std::string many = R"({"ids":[)";
  // The loop runs from 0 to 1000 inclusive, which makes 1001 identifiers, one more than the limit.
  // The first is added as "0", the later ones with a comma in front.
  for (int i = 0; i <= 1000; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
  many += "]}";
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  // An empty `text` means that only the status and content type are checked, as for the body "{",
  // where the wording is left open.
  const std::vector<Case> cases = {
      {"POST", "/api/trash/restore", "", 400, "EOF\n"},
      {"POST", "/api/trash/restore", "{", 400, ""},
      {"POST", "/api/trash/restore", "[]", 400, "want an object with an \"ids\" array\n"},
      {"POST", "/api/trash/restore", R"({"ids":[]})", 400, "\"ids\" must be an array of one or more identifiers\n"},
      {"POST", "/api/trash/restore", R"({"ids":"a"})", 400, "\"ids\" must be an array of one or more identifiers\n"},
      {"POST", "/api/trash/restore", R"({"ids":[1]})", 400, "\"ids\" must hold non-empty strings\n"},
      {"POST", "/api/trash/restore", R"({"ids":[""]})", 400, "\"ids\" must hold non-empty strings\n"},
      {"POST", "/api/trash/restore", many, 400, "\"ids\" may name at most 1000 identifiers\n"},
      {"GET", "/api/trash/restore", "", 405, "method not allowed\n"},
      {"POST", "/api/trash", "", 405, "method not allowed\n"},
      {"DELETE", "/api/trash", "", 405, "method not allowed\n"},
      // Below the exact paths: nothing of the trash.
      {"GET", "/api/trash/x", "", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    // The body is cut to 40 characters because the one with 1001 identifiers runs to almost 6000.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body.substr(0, 40));
    const HTTPResponse r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, c.text);
    }
  }
}

class ShortRetentionTest : public ServerTest {
 protected:
  // Two seconds are short enough for a test to see an entry expire, yet leave time to list it
  // right after its deletion.
  ShortRetentionTest() : ServerTest({{"QUORREL_TRASH_RETENTION", "2s"}}) {}
};

TEST_F(ShortRetentionTest, EntriesPastTheRetentionGoAndArePurgedInChunks) {
  ASSERT_EQ(Do("PUT", "/api/todos/gone", R"({"title":"gone"})").status, 200);
  ASSERT_EQ(Do("DELETE", "/api/todos/gone").status, 204);
  // This has to run within the two seconds, while the entry is still listed.
  EXPECT_EQ(parse(Do("GET", "/api/trash")).as_array().size(), 1u);
  // More than one purge statement's worth, deleted long ago.
  ExecSQL(server_->dsn,
          "INSERT INTO todo_trash (id, title, content, created_at, updated_at, deleted_at) "
          "SELECT CONCAT('old', seq), 'old', '', NOW(), NOW(), '2001-01-01' FROM seq_1_to_2500");
  // 2501 rows have to go: the 2500 inserted from MariaDB's sequence table and "gone", once its two
  // seconds are over. The table is counted directly, because an empty listing would not prove that
  // the rows were deleted.
  EXPECT_TRUE(Eventually([&] { return countRows(server_->dsn, "todo_trash") == 0; }, 20s, 200ms))
      << countRows(server_->dsn, "todo_trash");
  // Past the retention, neither listed nor restored, even before a purge.
  EXPECT_EQ(Do("GET", "/api/trash").body, "[]\n");
  EXPECT_EQ(parse(Do("POST", "/api/trash/restore", R"({"ids":["gone"]})")).at("missing"),
            json::parse(R"(["gone"])"));
}

TEST(TrashOffTest, RetentionZeroKeepsNothingAndCreatesNothing) {
  auto server = StartServer({{"QUORREL_TRASH_RETENTION", "0"}});
  if (!server || !server->process) return;
  HTTPClient client(server->port);
  ASSERT_EQ(client.Do("PUT", "/api/todos/x", R"({"title":"x"})").status, 200);
  EXPECT_EQ(client.Do("DELETE", "/api/todos/x").status, 204);
  EXPECT_EQ(client.Do("DELETE", "/api/todos/x").status, 404);
  EXPECT_EQ(client.Do("GET", "/api/trash").status, 404);
  EXPECT_EQ(client.Do("POST", "/api/trash/restore", R"({"ids":["x"]})").status, 404);
  // The argument continues the SELECT with a condition, so this counts tables by that name in the
  // server's database. The expected 0 means the table was never created, while -1 would mean that
  // the query failed.
  EXPECT_EQ(countRows(server->dsn, "information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                                   "TABLE_NAME = 'todo_trash'"),
            0);
}

// One minted token goes two ways: its line is appended to `lines`, the later content of the
// server's token file, and the token itself is returned as an Authorization value for the client.
// Mint every token before writing the file, or the server won't know it.
std::string mint(const std::string& name, platform::auth::Scope scope, std::string& lines) {
  auto minted = platform::auth::MintToken(name, scope);
  EXPECT_TRUE(minted.has_value());
  if (!minted) return "";
  lines += minted->line + "\n";
  return "Bearer " + minted->token;
}

TEST(TrashAccessTest, ListingReadsRestoringWritesAndTheDeleterIsNamed) {
  TempDir dir;
  std::string lines;
  const std::string reader = mint("reader", platform::auth::Scope::kRead, lines);
  const std::string writer = mint("ci-bot", platform::auth::Scope::kWrite, lines);
  // `dir` is declared before `server` and so destroyed after it: the token file exists for as long
  // as the server handle does.
  auto server = StartServer({{"QUORREL_AUTH_TOKENS_FILE", dir.Write("tokens", lines)}});
  if (!server || !server->process) return;
  HTTPClient client(server->port);
  // The token is sent as it stands, so it must already carry the "Bearer " prefix that `mint`
  // adds.
  auto as = [&](const std::string& token, const std::string& method, const std::string& target,
                const std::string& body = "") {
    return client.Do(method, target, body, {{"Authorization", token}});
  };
  ASSERT_EQ(as(writer, "PUT", "/api/todos/t", R"({"title":"t"})").status, 200);
  ASSERT_EQ(as(writer, "DELETE", "/api/todos/t").status, 204);

  struct Case {
    std::string token, method, target;
    int status;
  };
  // 401 stands for no token or an unknown one, 403 for a known token whose scope doesn't reach:
  // the reader may list but not restore.
  const std::vector<Case> cases = {
      {"", "GET", "/api/trash", 401},
      {"Bearer nonsense", "GET", "/api/trash", 401},
      {reader, "GET", "/api/trash", 200},
      {"", "POST", "/api/trash/restore", 401},
      {reader, "POST", "/api/trash/restore", 403},
  };
  for (const Case& c : cases) {
    // Of a token, the trace shows at most the five characters after "Bearer ", which itself takes
    // seven of the twelve.
    SCOPED_TRACE(c.method + " " + c.target + " " + c.token.substr(0, 12));
    // An empty token means a request with no Authorization field at all, not one with an empty
    // value.
    const HTTPResponse r = c.token.empty() ? client.Do(c.method, c.target, R"({"ids":["t"]})")
                                           : as(c.token, c.method, c.target, R"({"ids":["t"]})");
    EXPECT_EQ(r.status, c.status) << r.body;
  }
  // The entry is still there, so the refused restores above changed nothing. Read with the
  // reader's token, it also shows that the read scope is enough to see who deleted.
  const json::value listed = parse(as(reader, "GET", "/api/trash"));
  ASSERT_EQ(listed.as_array().size(), 1u);
  EXPECT_EQ(listed.at(0).at("deletedBy"), "ci-bot");
  const json::value outcome = parse(as(writer, "POST", "/api/trash/restore", R"({"ids":["t"]})"));
  EXPECT_EQ(outcome.at("restored").as_array().size(), 1u);
}

TEST(TrashInstancesTest, TwoProcessesShareOneTrashAndPurgeItTogether) {
  auto a = StartServer({{"QUORREL_TRASH_RETENTION", "2s"}});
  if (!a || !a->process) return;
  const uint16_t b_port = FreePort();
  // The second process gets the first one's database and the same retention, but a port of its
  // own, so the two share nothing but the stored data.
  ServerProcess b({{"QUORREL_MYSQL_DSN", a->dsn},
                   {"QUORREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(b_port)},
                   {"QUORREL_TRASH_RETENTION", "2s"},
                   {"QUORREL_STATIC_DIR", ""}});
  // The log line and the open port are both awaited, because the clients below connect without
  // retrying on their own account here.
  ASSERT_TRUE(b.WaitForLog("Server started on "));
  ASSERT_TRUE(WaitListening(b_port));
  HTTPClient ca(a->port), cb(b_port);

  // Deleted through one, listed and restored through the other.
  ASSERT_EQ(ca.Do("PUT", "/api/todos/shared", R"({"title":"shared"})").status, 200);
  ASSERT_EQ(ca.Do("DELETE", "/api/todos/shared").status, 204);
  // The listing and the restore through the second process must come within two seconds of the
  // deletion, before the entry expires.
  EXPECT_EQ(parse(cb.Do("GET", "/api/trash")).as_array().size(), 1u);
  EXPECT_EQ(parse(cb.Do("POST", "/api/trash/restore", R"({"ids":["shared"]})")).at("restored").as_array().size(),
            1u);
  EXPECT_EQ(ca.Do("GET", "/api/todos/shared").status, 200);

  // Both purge the same old entries at once; neither fails for good, and
  // none is left.
  ExecSQL(a->dsn,
          "INSERT INTO todo_trash (id, title, content, created_at, updated_at, deleted_at) "
          "SELECT CONCAT('old', seq), 'old', '', NOW(), NOW(), '2001-01-01' FROM seq_1_to_5000");
  // "shared" has left the trash by its restore, so the count is that of the 5000 old rows alone.
  // Zero shows that the work got done, and the health checks below that both processes still
  // answer after purging side by side.
  EXPECT_TRUE(Eventually([&] { return countRows(a->dsn, "todo_trash") == 0; }, 30s, 200ms));
  EXPECT_EQ(ca.Do("GET", "/api/health").status, 200);
  EXPECT_EQ(cb.Do("GET", "/api/health").status, 200);
}

}  // namespace
}  // namespace quorrel::e2e
