// The todo API on the real binary and a real MariaDB. The server runs in a
// zone 5:45 ahead of UTC, so local and stored instants differ visibly.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace json = boost::json;

// POSIX zone strings give what is added to local time to reach UTC, so the minus sign means ahead
// of UTC.
const std::map<std::string, std::string> kZone = {{"TZ", "NPT-5:45"}};

class APITest : public ServerTest {
 protected:
  APITest() : ServerTest(kZone) {}
  // Sends a request and checks what the JSON answers have in common before returning the parsed
  // body. The checks don't stop the test: after a parse error the caller gets a null value, and
  // reading a member of it throws.
  json::value DoJSON(const std::string& method, const std::string& target, const std::string& body = "",
                     int want = 200) {
    const HTTPResponse r = Do(method, target, body);
    EXPECT_EQ(r.status, want) << method << " " << target << ": " << r.body;
    EXPECT_EQ(r.Header("content-type"), "application/json");
    EXPECT_TRUE(r.body.ends_with("\n"));
    json::error_code ec;
    // The overload with an error code doesn't throw, so the failure message can show the body that
    // didn't parse.
    json::value v = json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }
};

std::string str(const json::value& v, const char* key) {
  return std::string(v.at(key).as_string());
}

TEST_F(APITest, CreateReadUpdateDelete) {
  const HTTPResponse empty = Do("GET", "/api/todos");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  // In the raw literal \n stays a JSON escape, and the server decodes it: the read below expects a
  // real line break. The request also carries a field, `colour`, that none of the checks look for,
  // and must still succeed.
  const json::value created = DoJSON(
      "POST", "/api/todos",
      R"({"title":"Milch & Brot 🥛 <b>","dueAt":"2024-06-01","content":"zwei\nLiter","colour":"red"})");
  const std::string id = str(created, "id");
  EXPECT_EQ(id.size(), 18u);
  // The answer to a create shows local time with the offset of kZone, while the later read shows
  // the stored value in UTC.
  EXPECT_TRUE(str(created, "createdAt").ends_with("+05:45")) << created;
  EXPECT_EQ(created.at("createdAt"), created.at("updatedAt"));
  EXPECT_GT(created.at("sortOrder").as_int64(), 1700000000000);

  const json::value read = DoJSON("GET", "/api/todos/" + id);
  EXPECT_EQ(str(read, "title"), "Milch & Brot 🥛 <b>");
  EXPECT_EQ(str(read, "content"), "zwei\nLiter");
  EXPECT_EQ(str(read, "dueAt"), "2024-06-01");
  EXPECT_EQ(read.at("sortOrder"), created.at("sortOrder"));
  // Stored instants come back in UTC and whole seconds.
  EXPECT_EQ(str(read, "createdAt").size(), 20u) << read;
  EXPECT_TRUE(str(read, "createdAt").ends_with("Z"));

  // An update keeps the stored creation time, whatever the request says.
  const json::value updated = DoJSON("PUT", "/api/todos/" + id,
                                     R"({"id":"other","title":"done","completed":true,"createdAt":"2000-01-01T00:00:00Z"})");
  EXPECT_EQ(str(updated, "id"), id);
  // The answer echoes the creation time that was sent. Only the reread below shows that the stored
  // one was kept.
  EXPECT_EQ(str(updated, "createdAt"), "2000-01-01T00:00:00Z");
  EXPECT_TRUE(updated.at("dueAt").is_null());
  const json::value reread = DoJSON("GET", "/api/todos/" + id);
  EXPECT_EQ(reread.at("createdAt"), read.at("createdAt"));
  EXPECT_EQ(reread.at("completed"), json::value(true));
  EXPECT_TRUE(reread.at("dueAt").is_null());
  EXPECT_EQ(Do("GET", "/api/todos/other").status, 404);

  HTTPResponse del = Do("DELETE", "/api/todos/" + id);
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(del.Header("content-type"), "application/json");
  // Deleting again finds nothing, so a repeated delete is told apart from the first by its 404.
  del = Do("DELETE", "/api/todos/" + id);
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.body, "not found\n");
  EXPECT_EQ(del.Header("content-type"), "text/plain; charset=utf-8");
}

TEST_F(APITest, ClientErrors) {
  // One refused request, with `text` as the entire expected body. It is empty for HEAD, which HTTP
  // answers without a body, though the same headers are checked.
  struct Case {
    std::string method, target, body;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"POST", "/api/todos", "", 400, "EOF\n"},
      {"POST", "/api/todos", R"({"title":"  "})", 400, "todo title is required\n"},
      {"PATCH", "/api/todos/abc", "", 405, "method not allowed\n"},
      {"HEAD", "/api/todos", "", 405, ""},
      {"PATCH", "/api/todos/", "", 400, "missing id\n"},
      {"GET", "/api/todos/nope", "", 404, "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const HTTPResponse r = Do(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.Header("x-content-type-options"), "nosniff");
  }
  // None of the refused requests may have stored anything.
  EXPECT_EQ(Do("GET", "/api/todos").body, "[]\n");
}

TEST_F(APITest, BatchesAreAllOrNothing) {
  HTTPResponse r = Do("PUT", "/api/todos/batch",
                      R"({"todos":[{"title":"a"},{"title":"b","dueAt":"not a date"},{"title":"c"}]})");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(r.body.starts_with("Error 1292 (22007): Incorrect date value: 'not a date'")) << r.body;
  EXPECT_EQ(Do("GET", "/api/todos").body, "[]\n");

  // "c" is sent first but with sortOrder 5, while the other two carry none. The list is expected
  // to put those two ahead of it, in the order they were sent.
  r = Do("PUT", "/api/todos/batch", R"({"todos":[{"title":"c","sortOrder":5},{"title":"a"},{"title":"b"}]})");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("content-type"), "application/json");
  const json::value list = DoJSON("GET", "/api/todos");
  ASSERT_EQ(list.as_array().size(), 3u);
  EXPECT_EQ(str(list.as_array()[0], "title"), "a");
  EXPECT_EQ(str(list.as_array()[1], "title"), "b");
  EXPECT_EQ(str(list.as_array()[2], "title"), "c");
  EXPECT_EQ(Do("PUT", "/api/todos/batch", R"({"todos":[]})").status, 204);
}

// 15 MB of todos: larger, once bound as parameters, than the packet a
// default server accepts, so the batch travels in several bulk executions.
TEST_F(APITest, ALargeBatchIsStoredInOneRequest) {
  constexpr int kTodos = 100000;
  std::string body = R"({"todos":[)";
  for (int i = 0; i < kTodos; ++i) {
    if (i != 0) body.push_back(',');
    body += R"({"title":"Call the plumber about the kitchen sink, #)" + std::to_string(i) +
            R"(","content":"before noon","dueAt":"2024-06-01"})";
  }
  body += "]}";
  const HTTPResponse r = Do("PUT", "/api/todos/batch", body);
  ASSERT_EQ(r.status, 204) << r.body;
  const json::value list = DoJSON("GET", "/api/todos");
  ASSERT_EQ(list.as_array().size(), static_cast<size_t>(kTodos));
  EXPECT_EQ(str(list.as_array()[kTodos - 1], "title"), "Call the plumber about the kitchen sink, #99999");
}

TEST_F(APITest, IdentifiersCompareExactlyAndComeFromTheDecodedPath) {
  // Four identifiers that a looser comparison would merge: "abc" and "ABC" differ in case, and
  // "abc " differs from "abc" by a trailing blank. The fourth decodes to "a/b/c".
  for (const char* target : {"/api/todos/abc", "/api/todos/ABC", "/api/todos/abc%20", "/api/todos/a%2Fb/c"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Do("PUT", target, std::string(R"({"title":")") + target + "\"}").status, 200);
  }
  EXPECT_EQ(DoJSON("GET", "/api/todos").as_array().size(), 4u);
  EXPECT_EQ(str(DoJSON("GET", "/api/todos/abc%20"), "id"), "abc ");
  EXPECT_EQ(str(DoJSON("GET", "/api/todos/ABC"), "title"), "/api/todos/ABC");
  // Written with %2F and read with a plain slash: both paths decode to the same identifier.
  EXPECT_EQ(str(DoJSON("GET", "/api/todos/a/b/c"), "id"), "a/b/c");
}

TEST_F(APITest, ConcurrentCreatesAllLand) {
  constexpr int kClients = 8;
  constexpr int kEach = 25;
  std::vector<std::thread> threads;
  // One set per thread, in a vector that is sized beforehand, so the threads need no lock. They
  // are joined before the sets are read.
  std::vector<std::set<std::string>> ids(kClients);
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      HTTPClient c(server_->port);
      for (int k = 0; k < kEach; ++k) {
        const HTTPResponse r = c.Do("POST", "/api/todos", R"({"title":"t"})");
        // The body starts with {"id":" which is 7 characters, and the identifier takes the next
        // 18. This depends on `id` being the first member. A failed create adds nothing and shows
        // up as a missing identifier below.
        if (r.status == 200) ids[static_cast<size_t>(i)].insert(r.body.substr(7, 18));
      }
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& s : ids) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kClients * kEach));
  EXPECT_EQ(DoJSON("GET", "/api/todos").as_array().size(), static_cast<size_t>(kClients * kEach));
}

// The server recovers by itself when MariaDB restarts underneath it.
TEST(RecoveryTest, ServesAgainAfterTheDatabaseRestarts) {
  if (TestServerDSN().empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  const std::string script = std::string(QUORREL_SOURCE_DIR) + "/scripts/mariadb";
  const std::string dir = std::filesystem::temp_directory_path() / ("quorrel-recovery-" + std::to_string(::getpid()));
  const uint16_t db_port = FreePort();
  // Run twice, with the same directory and port: the second start has to bring back the data of
  // the first for "keep" to be found again.
  const std::string start = script + " start " + dir + " " + std::to_string(db_port) + " >/dev/null";
  const std::string stop = script + " stop " + dir;
  ASSERT_EQ(std::system(start.c_str()), 0);
  // Its destructor also runs when an ASSERT leaves the test early. It is declared before the
  // server process, so it is destroyed after it and the database outlives the service.
  struct Cleanup {
    std::string stop, dir;
    ~Cleanup() {
      (void)std::system(stop.c_str());
      std::filesystem::remove_all(dir);
    }
  } cleanup{stop, dir};

  const uint16_t port = FreePort();
  ServerProcess p({{"QUORREL_MYSQL_DSN", "root:908172@tcp(127.0.0.1:" + std::to_string(db_port) + ")/quorrel?parseTime=true"},
                   {"QUORREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
                   {"QUORREL_STATIC_DIR", ""}});
  ASSERT_TRUE(p.WaitForLog("Server started on"));
  ASSERT_TRUE(WaitListening(port));
  HTTPClient c(port);
  HTTPResponse r;
  // The service may be listening before it can use the database, so the first write is retried up
  // to 300 times with pauses of 10 ms.
  for (int i = 0; i < 300 && r.status != 200; ++i) {
    r = c.Do("PUT", "/api/todos/keep", R"({"title":"kept"})");
    if (r.status != 200) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(r.status, 200);

  ASSERT_EQ(std::system(stop.c_str()), 0);
  r = c.Do("GET", "/api/todos");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(r.body.empty());
  EXPECT_EQ(c.Do("POST", "/api/todos", R"({"title":"lost"})").status, 500);
  // The health route must keep answering while the database is down.
  EXPECT_EQ(c.Do("GET", "/api/health").status, 200);

  ASSERT_EQ(std::system(start.c_str()), 0);
  // Sent once, without a retry: the first request after the restart must already succeed, even if
  // connections from before the stop are dead.
  r = c.Do("GET", "/api/todos/keep");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(c.Do("POST", "/api/todos", R"({"title":"after"})").status, 200);
  // A wait of zero only asks whether the process has ended; no value means it is still running.
  EXPECT_FALSE(p.WaitExit(0ms).has_value()) << "the server exited";
}

}  // namespace
}  // namespace quorrel::e2e
