// Entity tags and conditional requests on the real binary and a real
// MariaDB: list and todo tags, 304 answers, and their agreement across two
// instances on one database.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <latch>
#include <thread>

#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace json = boost::json;

// A zone ahead of UTC, so that save answers (local time, fractions) and
// stored todos (UTC, whole seconds) differ visibly.
const std::map<std::string, std::string> kZone = {{"TZ", "NPT-5:45"}};

class TagsTest : public ServerTest {
 protected:
  TagsTest() : ServerTest(kZone) {}
  std::string Create(const std::string& body) {
    const HTTPResponse r = Do("POST", "/api/todos", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(json::parse(r.body).at("id").as_string());
  }
  // The answers to `clients` requests sent at once, each on a connection of
  // its own: `send` makes the i-th.
  std::vector<HTTPResponse> AtOnce(int clients, const std::function<HTTPResponse(HTTPClient&, int i)>& send) {
    std::vector<HTTPResponse> answers(static_cast<size_t>(clients));
    std::latch start(clients);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        HTTPClient c(server_->port);
        start.arrive_and_wait();
        answers[static_cast<size_t>(i)] = send(c, i);
      });
    }
    for (std::thread& t : threads) t.join();
    return answers;
  }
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

// A save answer's tag is that of what a later GET returns. Only a save
// without If-Match that updated a stored todo answers without one: its
// stored creation time is not read back.
TEST_F(TagsTest, TodoTagIsTheTagOfTheStoredTodo) {
  const std::string id = Create(R"({"title":"milk","dueAt":"2024-6-1"})");
  const HTTPResponse got = Do("GET", "/api/todos/" + id);
  expectStrongTag(got);
  struct Save {
    std::string method, target, body;
    bool conditional;  // sent with If-Match: the current tag
    bool tagged;
  };
  const std::string item = "/api/todos/" + id;
  const std::string again = R"({"title":"same again","sortOrder":5})";
  const Save saves[] = {
      // Updates that name another creation time and a due date the server
      // writes differently.
      {"PUT", item, R"({"title":"oat milk","dueAt":"2024-6-2","createdAt":"2001-02-03T04:05:06.7Z"})", false, false},
      {"PUT", item, R"({"title":"rice milk","dueAt":"2024-6-3","createdAt":"2001-02-03T04:05:06.7Z"})", true, true},
      {"POST", "/api/todos", R"({"id":")" + id + R"(","title":"soy milk","content":"<b>"})", false, false},
      // The same values twice: the second changes nothing stored.
      {"PUT", item, again, false, false},
      {"PUT", item, again, false, false},
      // Created by PUT: a due date stored as written, and one stored otherwise.
      {"PUT", "/api/todos/new-one", R"({"title":"created by PUT","dueAt":"2030-01-02"})", false, true},
      {"PUT", "/api/todos/new-two", R"({"title":"created by PUT","dueAt":"20300102"})", false, true},
      // New todos whose identifier the server mints: due dates stored as
      // written, one stored otherwise, and none.
      {"POST", "/api/todos", R"({"title":"minted","dueAt":"2028-02-29","content":"x"})", false, true},
      {"POST", "/api/todos", R"({"title":"minted, short date","dueAt":"2028-2-28"})", false, true},
      {"POST", "/api/todos", R"({"title":"minted, no date"})", false, true},
  };
  for (const Save& s : saves) {
    SCOPED_TRACE(s.method + " " + s.target + " " + s.body + (s.conditional ? " If-Match" : ""));
    std::vector<std::pair<std::string, std::string>> fields;
    if (s.conditional) fields.emplace_back("If-Match", Do("GET", s.target).Header("etag"));
    const HTTPResponse saved = Do(s.method, s.target, s.body, fields);
    ASSERT_EQ(saved.status, 200) << saved.body;
    const std::string saved_id(json::parse(saved.body).at("id").as_string());
    const HTTPResponse later = Do("GET", "/api/todos/" + saved_id);
    EXPECT_NE(later.body, saved.body);  // local zone and fractions against the stored form
    if (!s.tagged) {
      EXPECT_EQ(saved.Header("etag"), "");
      continue;
    }
    expectStrongTag(saved);
    EXPECT_EQ(saved.Header("etag"), later.Header("etag"));
    expectNotModified(Do("GET", "/api/todos/" + saved_id, "", {{"If-None-Match", later.Header("etag")}}),
                      later.Header("etag"));
    EXPECT_EQ(Do("GET", "/api/todos/" + saved_id, "", {{"If-None-Match", got.Header("etag")}}).status, 200);
  }
}

// Clients that PUT the same new todo at once: the one whose save created it
// answers with a tag, every other one, an update, without, although each
// stored what it sent (the others' updates change nothing, or the time).
TEST_F(TagsTest, OfRacingSavesOfANewTodoOnlyTheCreatorTagsIt) {
  constexpr int kClients = 8;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string item = "/api/todos/raced-" + std::to_string(round);
    const std::vector<HTTPResponse> answers =
        AtOnce(kClients, [&](HTTPClient& c, int) { return c.Do("PUT", item, R"({"title":"the same","sortOrder":3})"); });
    int tagged = 0;
    for (const HTTPResponse& r : answers) {
      EXPECT_EQ(r.status, 200);
      if (!r.Header("etag").empty()) ++tagged;
    }
    EXPECT_EQ(tagged, 1);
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

void expectPreconditionFailed(const HTTPResponse& r) {
  EXPECT_EQ(r.status, 412);
  EXPECT_EQ(r.body, "precondition failed\n");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
}

// Every kind of write changes the tag a conditional save was made against:
// the save is refused and nothing is stored; with the new tag it goes through.
TEST_F(TagsTest, ConditionalSavesRefuseWhatChangedSince) {
  const std::string id = Create(R"({"title":"a"})");
  const std::string item = "/api/todos/" + id;
  struct Write {
    std::string name, method, target, body;
  };
  const Write writes[] = {
      {"update", "PUT", item, R"({"title":"a2"})"},
      {"complete", "PUT", item, R"({"title":"a2","completed":true})"},
      {"create with its id", "POST", "/api/todos", R"({"id":")" + id + R"(","title":"a3"})"},
      {"batch", "PUT", "/api/todos/batch", R"({"todos":[{"id":")" + id + R"(","title":"a4","sortOrder":3}]})"},
      {"delete", "DELETE", item, ""},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    const std::string tag = Do("GET", item).Header("etag");
    ASSERT_LT(Do(w.method, w.target, w.body).status, 300);
    const std::string stored = Do("GET", item).body;
    expectPreconditionFailed(Do("PUT", item, R"({"title":"mine"})", {{"If-Match", tag}}));
    EXPECT_EQ(Do("GET", item).body, stored);
  }
  // Deleted: nothing holds, not even "*"; an unconditional PUT creates it again.
  expectPreconditionFailed(Do("PUT", item, R"({"title":"mine"})", {{"If-Match", "*"}}));
  EXPECT_EQ(Do("GET", item).status, 404);
  ASSERT_EQ(Do("PUT", item, R"({"title":"again"})").status, 200);

  const HTTPResponse ok = Do("PUT", item, R"({"title":"mine"})", {{"If-Match", Do("GET", item).Header("etag")}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("etag"), Do("GET", item).Header("etag"));
  EXPECT_EQ(Do("PUT", item, R"({"title":"star"})", {{"If-Match", "*"}}).status, 200);

  // The batch against the list's tag.
  const std::string batch = R"({"todos":[{"id":")" + id + R"(","title":"moved","sortOrder":1}]})";
  const std::string list_tag = Do("GET", "/api/todos").Header("etag");
  (void)Create(R"({"title":"someone else's"})");
  const std::string listed = Do("GET", "/api/todos").body;
  expectPreconditionFailed(Do("PUT", "/api/todos/batch", batch, {{"If-Match", list_tag}}));
  EXPECT_EQ(Do("GET", "/api/todos").body, listed);
  const HTTPResponse saved = Do("PUT", "/api/todos/batch", batch, {{"If-Match", Do("GET", "/api/todos").Header("etag")}});
  EXPECT_EQ(saved.status, 204);
  EXPECT_NE(Do("GET", "/api/todos").body, listed);
}

// Many clients save over the same version at once: exactly one wins, the
// others are refused, and the stored todo is the winner's.
TEST_F(TagsTest, RacingConditionalSavesLetExactlyOneWin) {
  const std::string id = Create(R"({"title":"contended"})");
  constexpr int kClients = 8;
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    const std::string tag = Do("GET", batch ? "/api/todos" : "/api/todos/" + id).Header("etag");
    const std::vector<HTTPResponse> answers = AtOnce(kClients, [&](HTTPClient& c, int i) {
      const std::string title = "winner " + std::to_string(i);
      if (batch) {
        return c.Do("PUT", "/api/todos/batch", R"({"todos":[{"id":")" + id + R"(","title":")" + title + R"("}]})",
                    {{"If-Match", tag}});
      }
      return c.Do("PUT", "/api/todos/" + id, R"({"title":")" + title + R"("})", {{"If-Match", tag}});
    });
    int won = -1;
    for (int i = 0; i < kClients; ++i) {
      const int status = answers[static_cast<size_t>(i)].status;
      EXPECT_TRUE(status == (batch ? 204 : 200) || status == 412) << status;
      if (status != 412) {
        EXPECT_EQ(won, -1) << "two saves passed";
        won = i;
      }
    }
    ASSERT_NE(won, -1);
    const json::value stored = json::parse(Do("GET", "/api/todos/" + id).body);
    EXPECT_EQ(stored.at("title").as_string(), "winner " + std::to_string(won));
  }
}

// The check is made by the database: a tag from one instance is refused by
// another after a write through a third party, and accepted while current.
TEST_F(TagsTest, ConditionalSavesThroughTwoInstances) {
  std::map<std::string, std::string> env = kZone;
  env["QUORREL_MYSQL_DSN"] = server_->dsn;
  const std::unique_ptr<RunningServer> other = StartServer(env);
  ASSERT_TRUE(other && other->process);
  HTTPClient b(other->port);

  const std::string id = Create(R"({"title":"shared"})");
  const std::string item = "/api/todos/" + id;
  const std::string tag = b.Do("GET", item).Header("etag");
  EXPECT_EQ(tag, Do("GET", item).Header("etag"));
  ASSERT_EQ(Do("PUT", item, R"({"title":"through a"})", {{"If-Match", tag}}).status, 200);
  expectPreconditionFailed(b.Do("PUT", item, R"({"title":"through b"})", {{"If-Match", tag}}));

  // B's list may be B's cached one for up to a second: use the tag of a plain GET.
  const std::string list_tag = b.Do("GET", "/api/todos").Header("etag");
  const std::string batch = R"({"todos":[{"id":")" + id + R"(","title":"moved","sortOrder":2}]})";
  EXPECT_EQ(Do("PUT", "/api/todos/batch", batch, {{"If-Match", list_tag}}).status, 204);
  expectPreconditionFailed(b.Do("PUT", "/api/todos/batch", batch, {{"If-Match", list_tag}}));
}

}  // namespace
}  // namespace quorrel::e2e
