// Entity tags and conditional requests on the real binary and a real
// MariaDB: list and todo tags, 304 answers, and their agreement across two
// instances on one database.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace json = boost::json;

// A zone ahead of UTC, so that save answers (local time, fractions) and
// stored todos (UTC, whole seconds) differ visibly.
const std::map<std::string, std::string> kZone = {{"TZ", "NPT-5:45"}};

using Fields = std::vector<std::pair<std::string, std::string>>;

class TagsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestServerDSN().empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
    server_ = StartServer(kZone);
    ASSERT_TRUE(server_ && server_->process);
    client_ = std::make_unique<HTTPClient>(server_->port);
  }
  HTTPResponse Do(const std::string& method, const std::string& target, const std::string& body = "",
                  const Fields& fields = {}) {
    return client_->Do(method, target, body, fields);
  }
  std::string Create(const std::string& body) {
    const HTTPResponse r = Do("POST", "/api/todos", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(json::parse(r.body).at("id").as_string());
  }
  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<HTTPClient> client_;
};

// The form every answer's tag has: a strong tag of 32 hex digits.
void expectStrongTag(const HTTPResponse& r) {
  const std::string tag = r.Header("etag");
  ASSERT_EQ(tag.size(), 34u) << tag;
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
}

void expectNotModified(const HTTPResponse& r, const std::string& tag) {
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.Header("content-length"), "");
  EXPECT_EQ(r.Header("content-type"), "");
  EXPECT_EQ(r.Header("etag"), tag);
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
  EXPECT_EQ(r.Header("access-control-expose-headers"), "ETag");
}

TEST_F(TagsTest, ListTagChangesWithEveryKindOfWrite) {
  const HTTPResponse empty = Do("GET", "/api/todos");
  EXPECT_EQ(empty.body, "[]\n");
  expectStrongTag(empty);
  expectNotModified(Do("GET", "/api/todos", "", {{"If-None-Match", empty.Header("etag")}}), empty.Header("etag"));

  const std::string id = Create(R"({"title":"first"})");
  struct Write {
    std::string name, method, target, body;
  };
  const Write writes[] = {
      {"create", "POST", "/api/todos", R"({"title":"second"})"},
      {"update", "PUT", "/api/todos/" + id, R"({"title":"first, renamed"})"},
      {"complete", "PUT", "/api/todos/" + id, R"({"title":"first, renamed","completed":true})"},
      {"batch", "PUT", "/api/todos/batch", R"({"todos":[{"id":")" + id + R"(","title":"first","sortOrder":7}]})"},
      {"delete", "DELETE", "/api/todos/" + id, ""},
  };
  HTTPResponse before = Do("GET", "/api/todos");
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    const std::string tag = before.Header("etag");
    expectNotModified(Do("GET", "/api/todos", "", {{"If-None-Match", tag}}), tag);
    // A weak form of the tag, and a list holding it, match too.
    expectNotModified(Do("GET", "/api/todos", "", {{"If-None-Match", "\"nope\", W/" + tag}}), tag);

    const HTTPResponse wrote = Do(w.method, w.target, w.body);
    ASSERT_LT(wrote.status, 300) << wrote.body;

    // Through the same instance the change shows at once.
    const HTTPResponse after = Do("GET", "/api/todos", "", {{"If-None-Match", tag}});
    EXPECT_EQ(after.status, 200);
    EXPECT_NE(after.Header("etag"), tag);
    expectStrongTag(after);
    const HTTPResponse plain = Do("GET", "/api/todos");
    EXPECT_EQ(plain.body, after.body);
    EXPECT_EQ(plain.Header("etag"), after.Header("etag"));
    before = plain;
  }
}

TEST_F(TagsTest, TodoTagIsTheTagOfTheStoredTodo) {
  // An update that names another creation time and a due date the server
  // writes differently: the tag is still that of what GET returns.
  const std::string id = Create(R"({"title":"milk","dueAt":"2024-6-1"})");
  const HTTPResponse got = Do("GET", "/api/todos/" + id);
  expectStrongTag(got);
  struct Save {
    std::string method, target, body;
  };
  const Save saves[] = {
      {"PUT", "/api/todos/" + id, R"({"title":"oat milk","dueAt":"2024-6-2","createdAt":"2001-02-03T04:05:06.7Z"})"},
      {"POST", "/api/todos", R"({"id":")" + id + R"(","title":"soy milk","content":"<b>"})"},
      {"PUT", "/api/todos/new-one", R"({"title":"created by PUT","dueAt":"20300102"})"},
  };
  for (const Save& s : saves) {
    SCOPED_TRACE(s.method + " " + s.body);
    const HTTPResponse saved = Do(s.method, s.target, s.body);
    ASSERT_EQ(saved.status, 200) << saved.body;
    expectStrongTag(saved);
    const std::string saved_id(json::parse(saved.body).at("id").as_string());
    const HTTPResponse later = Do("GET", "/api/todos/" + saved_id);
    EXPECT_NE(later.body, saved.body);  // local zone and fractions against the stored form
    EXPECT_EQ(saved.Header("etag"), later.Header("etag"));
    expectNotModified(Do("GET", "/api/todos/" + saved_id, "", {{"If-None-Match", later.Header("etag")}}),
                      later.Header("etag"));
    EXPECT_EQ(Do("GET", "/api/todos/" + saved_id, "", {{"If-None-Match", got.Header("etag")}}).status, 200);
  }
}

TEST_F(TagsTest, PreflightAllowsTheConditionalFields) {
  const HTTPResponse r = Do("OPTIONS", "/api/todos/x", "",
                            {{"Origin", "http://elsewhere.example"},
                             {"Access-Control-Request-Method", "PUT"},
                             {"Access-Control-Request-Headers", "content-type,if-match,if-none-match"}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.Header("access-control-allow-headers"), "Content-Type, If-Match, If-None-Match");
  EXPECT_EQ(r.Header("access-control-expose-headers"), "ETag");
}

// Two instances on one database agree on the tag of the same list, and a
// write through one reaches the other's conditional answers within about a
// second, however often clients ask.
TEST_F(TagsTest, TwoInstancesAgree) {
  std::map<std::string, std::string> env = kZone;
  env["QUORREL_MYSQL_DSN"] = server_->dsn;
  const std::unique_ptr<RunningServer> other = StartServer(env);
  ASSERT_TRUE(other && other->process);
  HTTPClient b(other->port);

  (void)Create(R"({"title":"shared"})");
  const HTTPResponse a_list = Do("GET", "/api/todos");
  const HTTPResponse b_list = b.Do("GET", "/api/todos");
  EXPECT_EQ(a_list.body, b_list.body);
  EXPECT_EQ(a_list.Header("etag"), b_list.Header("etag"));
  const std::string tag = a_list.Header("etag");
  expectNotModified(b.Do("GET", "/api/todos", "", {{"If-None-Match", tag}}), tag);

  (void)Create(R"({"title":"through a"})");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  HTTPResponse seen;
  do {
    seen = b.Do("GET", "/api/todos", "", {{"If-None-Match", tag}});
  } while (seen.status == 304 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(seen.status, 200);
  EXPECT_NE(seen.body.find("through a"), std::string::npos);
  EXPECT_EQ(seen.Header("etag"), Do("GET", "/api/todos").Header("etag"));
}

}  // namespace
}  // namespace quorrel::e2e
