#include "internal/handler/todo_handler.h"

#include <gtest/gtest.h>

#include "internal/platform/http/content_coding.h"
#include "internal/platform/http/entity_tag.h"
#include "internal/platform/http/testing/gunzip.h"
#include "internal/port/testing/fakes.h"

namespace quorrel::handler {
namespace {

namespace http = platform::http;
using port::testing::FakeIDGenerator;
using port::testing::FakeTodoRepository;

// The instant has both a half second and an offset from UTC, so the form a handler derives for
// storage (whole seconds, UTC) differs from the one it answers with. In UTC it is 06:30:00.5.
const base::Instant kNoon = *base::ParseRFC3339("2024-05-01T12:00:00.5+05:30");
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kJSON = "application/json";

// One handler with everything below it. The order of the members is their order of construction:
// `uc` is built from `repo` and `ids`, and `h` keeps a reference to `uc` and reads `compression`,
// so each must stay above its user. No trash or feed is set, so DELETE goes to the use case and
// GET never opens a stream.
struct Fixture {
  Fixture() = default;
  explicit Fixture(bool compress) : compression(compress) {}

  FakeTodoRepository repo;
  FakeIDGenerator ids;
  // The clock returns the same instant on every call, so times and derived sort orders can be
  // compared as literals. Two saves in one test therefore cannot be told apart by their times,
  // only by their other fields.
  usecase::TodoUseCase uc{repo, ids, [] { return kNoon; }};
  // This default holds for a plain `Fixture f;`, and the explicit constructor replaces it. Either
  // way it is set before `h` is built, which copies it into its options.
  bool compression = true;
  // Long enough that no conditional list read in a test outlives it.
  TodoHandler h{uc, {.list_max_age = std::chrono::hours(1), .compression = compression}};

  // The answer as the handler leaves it, its body possibly in shared parts.
  http::Response serve(std::string method, std::string path, std::string body = "",
                       std::vector<http::Header> headers = {}) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    // `headers` is the function's own copy, so the values can be moved out of it.
    for (http::Header& field : headers) req.headers.Add(field.name, std::move(field.value));
    http::Response res;
    if (req.path == "/api/todos") {
      h.HandleTodos(res, req);
    } else if (req.path == "/api/todos/batch") {
      h.HandleTodoBatch(res, req);
    } else {
      h.HandleTodoByID(res, req);
    }
    return res;
  }

  http::Response call(std::string method, std::string path, std::string body = "",
                      std::vector<http::Header> headers = {}) {
    http::Response res = serve(std::move(method), std::move(path), std::move(body), std::move(headers));
    // The bytes the client gets, whether written into the answer or shared.
    for (const http::BodyPart& part : res.parts) res.body += part.shared ? *part.shared : part.bytes;
    // With the parts folded into `body`, dropping them leaves each byte in the answer once. A test
    // that looks at the sharing itself has to use serve().
    res.parts.clear();
    return res;
  }
};

// An absent field reads as "", which is what the 304 checks look for.
std::string contentType(const http::Response& res) {
  const std::string* v = res.headers.Get("Content-Type");
  return v ? *v : "";
}

// An absent tag reads as "", so two untagged answers compare equal. Where a test must prove that a
// tag exists, it has to check for that apart from the comparison.
std::string etag(const http::Response& res) {
  const std::string* v = res.headers.Get("ETag");
  return v ? *v : "";
}

// Absence has its own marker here, so a table can expect a field to be missing and a failure shows
// it plainly.
std::string header(const http::Response& res, std::string_view name) {
  const std::string* v = res.headers.Get(name);
  return v ? *v : "<absent>";
}

TEST(TodoHandlerTest, StatusTable) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string_view type;
    std::string want_body;
  };
  // The record without its final line feed, which the 200 case adds. Fields the seeded row leaves
  // out show their defaults: not completed, no due date, empty content.
  const std::string stored =
      R"({"id":"abc","title":"x","completed":false,"dueAt":null,"content":"","sortOrder":1,)"
      R"("createdAt":"2020-01-01T00:00:00Z","updatedAt":"2020-01-01T00:00:00Z"})";
  const Case cases[] = {
      {"GET", "/api/todos/abc", "", 200, kJSON, stored + "\n"},
      {"GET", "/api/todos/nope", "", 404, kText, "not found\n"},
      {"HEAD", "/api/todos/abc", "", 405, kText, "method not allowed\n"},
      {"PATCH", "/api/todos/abc", "", 405, kText, "method not allowed\n"},
      {"PATCH", "/api/todos/", "", 400, kText, "missing id\n"},
      {"GET", "/api/todos/", "", 400, kText, "missing id\n"},
      {"get", "/api/todos", "", 405, kText, "method not allowed\n"},
      {"HEAD", "/api/todos", "", 405, kText, "method not allowed\n"},
      {"POST", "/api/todos", "", 400, kText, "EOF\n"},
      {"POST", "/api/todos", R"({"title":"  "})", 400, kText, "todo title is required\n"},
      {"POST", "/api/todos", R"({"completed":"yes"})", 400, kText,
       "json: cannot unmarshal string into todo field completed of type bool\n"},
      {"PUT", "/api/todos/abc", "{", 400, kText, "unexpected EOF\n"},
      {"GET", "/api/todos/batch", "", 405, kText, "method not allowed\n"},
      {"PUT", "/api/todos/batch", R"({"todos":[]})", 204, kJSON, ""},
      {"PUT", "/api/todos/batch", R"({"todos":[{"title":" "}]})", 400, kText, "todo title is required\n"},
      {"DELETE", "/api/todos/abc", "", 204, kJSON, ""},
      {"DELETE", "/api/todos/nope", "", 404, kText, "not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    Fixture f;
    // Seeded straight into the fake, bypassing the use case, so the times and sort order are the
    // ones written here and not the clock's.
    f.repo.rows["abc"] = {.id = "abc",
                          .title = "x",
                          .sort_order = 1,
                          .created_at = *base::ParseRFC3339("2020-01-01T00:00:00Z"),
                          .updated_at = *base::ParseRFC3339("2020-01-01T00:00:00Z")};
    const http::Response res = f.call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(contentType(res), c.type);
    EXPECT_EQ(res.body, c.want_body);
    // Error answers are told from the others by their plain-text type; only they are expected to
    // carry this field.
    if (c.type == kText) {
      EXPECT_NE(res.headers.Get("X-Content-Type-Options"), nullptr);
    }
  }
}

TEST(TodoHandlerTest, CreateAnswersTheRecordAsStored) {
  Fixture f;
  // The unknown member "color" is ignored, not refused.
  const http::Response res = f.call("POST", "/api/todos", R"({"title":"<b>milk</b>","color":"red"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body,
            R"({"id":"id-1","title":"\u003cb\u003emilk\u003c/b\u003e","completed":false,"dueAt":null,)"
            R"("content":"","sortOrder":1714545000500,"createdAt":"2024-05-01T12:00:00.5+05:30",)"
            R"("updatedAt":"2024-05-01T12:00:00.5+05:30"})"
            "\n");
  EXPECT_EQ(f.repo.rows.at("id-1").title, "<b>milk</b>");
}

TEST(TodoHandlerTest, PutTakesTheIdentifierFromThePath) {
  Fixture f;
  // The identifier holds a space, a slash and a trailing space, and all must survive: the handler
  // strips the route's prefix and nothing more. It is set before the save, so the generator is
  // never asked for one.
  const http::Response res = f.call("PUT", "/api/todos/a b/c ", R"({"id":"xyz","title":"t"})");
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(f.repo.rows.contains("a b/c "));
  EXPECT_FALSE(f.repo.rows.contains("xyz"));
  EXPECT_EQ(f.ids.calls, 0);
}

TEST(TodoHandlerTest, ListsInJSONAndReportsStorageErrors) {
  Fixture f;
  http::Response res = f.call("GET", "/api/todos");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "[]\n");

  // The first GET has already left a list in the cache. The failure is seen all the same, because
  // a GET without a condition goes through Load and reads storage again.
  f.repo.fail_next = base::Internal("Error 1146 (42S02): Table 'q.todos' doesn't exist");
  res = f.call("GET", "/api/todos");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "Error 1146 (42S02): Table 'q.todos' doesn't exist\n");

  // An error that is neither the empty title nor the failed precondition becomes a 500, even
  // though the client's own date caused it.
  f.repo.fail_next = base::Internal("Error 1292 (22007): Incorrect date value");
  res = f.call("PUT", "/api/todos/batch", R"({"todos":[{"title":"a","dueAt":"soon"}]})");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(contentType(res), kText);
}

TEST(TodoHandlerTest, ListTagAnswers304UntilAWriteThroughThisHandler) {
  struct Write {
    std::string method, path, body;
  };
  const Write writes[] = {
      {"POST", "/api/todos", R"({"title":"new"})"},
      {"PUT", "/api/todos/a", R"({"title":"changed"})"},
      {"PUT", "/api/todos/batch", R"({"todos":[{"id":"a","title":"A","sortOrder":9}]})"},
      {"DELETE", "/api/todos/a", ""},
      // A failed write may still have changed the list: it ends the entry too.
      {"PUT", "/api/todos/batch", R"({"todos":[{"id":"a","title":" "}]})"},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.method + " " + w.path + " " + w.body);
    Fixture f;
    f.repo.rows["a"] = {.id = "a", .title = "A", .sort_order = 1, .created_at = kNoon, .updated_at = kNoon};

    // This plain read is the one that fills the cache; the conditional requests below are answered
    // from it.
    const http::Response full = f.call("GET", "/api/todos");
    ASSERT_EQ(full.status, 200);
    const std::string tag = etag(full);
    EXPECT_EQ(tag, http::StrongEntityTag(full.body));

    // If-None-Match compares weakly, so the W/ form matches too, as does a match anywhere in the
    // list, or "*".
    for (const std::string& field : {tag, "W/" + tag, "\"x\", " + tag, std::string("*")}) {
      SCOPED_TRACE(field);
      const http::Response same = f.call("GET", "/api/todos", "", {{"If-None-Match", field}});
      EXPECT_EQ(same.status, 304);
      EXPECT_EQ(same.body, "");
      EXPECT_EQ(contentType(same), "");
      EXPECT_EQ(etag(same), tag);
    }
    // A condition that does not match gets the whole list, still from the cache and without a
    // read.
    const http::Response other = f.call("GET", "/api/todos", "", {{"If-None-Match", "\"x\""}});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, full.body);
    EXPECT_EQ(etag(other), tag);
    // One read for the plain GET, which fills the cache the others use.
    EXPECT_EQ(f.repo.find_all_calls, 1);

    (void)f.call(w.method, w.path, w.body);
    // Only the last write has this title. It is refused, yet noteWrite runs before the outcome is
    // looked at, so the next conditional GET reads again and finds the same tag.
    if (w.body.find(R"("title":" ")") != std::string::npos) {
      // Only the entry was dropped: the list is the same.
      EXPECT_EQ(f.call("GET", "/api/todos", "", {{"If-None-Match", tag}}).status, 304);
    } else {
      const http::Response after = f.call("GET", "/api/todos", "", {{"If-None-Match", tag}});
      EXPECT_EQ(after.status, 200);
      EXPECT_NE(etag(after), tag);
      EXPECT_EQ(etag(after), http::StrongEntityTag(after.body));
    }
    // Each branch above made exactly one conditional GET. A count still at 1 would mean the write
    // had left the old entry answering.
    EXPECT_EQ(f.repo.find_all_calls, 2);
    // A plain GET always reads the list.
    (void)f.call("GET", "/api/todos");
    EXPECT_EQ(f.repo.find_all_calls, 3);
  }
}

// What the server tries on the I/O thread before the list's blocking
// handler: the same 304 as the handler, for a tag of the list kept and only
// then, without reading.
TEST(TodoHandlerTest, AnUnchangedListIsAnsweredWithoutWaiting) {
  for (const bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compression on" : "compression off");
    Fixture f(compress);
    f.repo.rows["a"] = {.id = "a", .title = "A", .sort_order = 1, .created_at = kNoon, .updated_at = kNoon};
    const auto request = [](std::string method, std::vector<http::Header> headers) {
      http::Request req;
      req.method = std::move(method);
      req.path = "/api/todos";
      for (http::Header& field : headers) req.headers.Add(field.name, std::move(field.value));
      return req;
    };
    // Checks that a refusal leaves no trace, since the same response is then handed to the
    // blocking handler. A Vary or ETag set too early would show up as a header here.
    const auto untouched = [&](const http::Request& req) {
      http::Response res;
      const bool answered = f.h.AnswerUnchangedList(res, req);
      EXPECT_FALSE(answered);
      EXPECT_EQ(res.status, http::Response{}.status);
      EXPECT_TRUE(res.headers.items().empty());
      EXPECT_EQ(res.body, "");
    };
    // Nothing kept yet.
    untouched(request("GET", {{"If-None-Match", "*"}}));
    // The "*" just above would match any list, so its refusal came from the cache being empty.
    // This read fills it.
    const std::string tag = etag(f.call("GET", "/api/todos"));
    const http::Header gzip{"Accept-Encoding", "gzip"};
    for (const std::string& field : {tag, "W/" + tag, "\"x\", " + tag, std::string("*")}) {
      for (const bool accepts_gzip : {false, true}) {
        SCOPED_TRACE(field + (accepts_gzip ? " with gzip" : ""));
        std::vector<http::Header> headers = {{"If-None-Match", field}};
        if (accepts_gzip) headers.push_back(gzip);
        http::Response fast;
        ASSERT_TRUE(f.h.AnswerUnchangedList(fast, request("GET", headers)));
        // Uses serve() so that the handler's answer is compared just as it was left.
        const http::Response handled = f.serve("GET", "/api/todos", "", headers);
        EXPECT_EQ(fast.status, 304);
        EXPECT_EQ(fast.status, handled.status);
        ASSERT_EQ(fast.headers.items().size(), handled.headers.items().size());
        for (std::size_t i = 0; i < fast.headers.items().size(); ++i) {
          EXPECT_EQ(fast.headers.items()[i].name, handled.headers.items()[i].name);
          EXPECT_EQ(fast.headers.items()[i].value, handled.headers.items()[i].value);
        }
        EXPECT_EQ(fast.body, handled.body);
        EXPECT_TRUE(fast.parts.empty());
      }
    }
    EXPECT_EQ(f.repo.find_all_calls, 1);
    // Another tag, a plain GET, another method: the handler's to answer.
    untouched(request("GET", {{"If-None-Match", "\"x\""}}));
    untouched(request("GET", {}));
    untouched(request("HEAD", {{"If-None-Match", tag}}));
    // After a write the kept list no longer answers.
    (void)f.call("PUT", "/api/todos/a", R"({"title":"changed"})");
    untouched(request("GET", {{"If-None-Match", tag}}));
    // Neither the write nor the refused attempt read the list: the fast path gives up when it has
    // no fresh entry rather than load one.
    EXPECT_EQ(f.repo.find_all_calls, 1);
  }
}

TEST(TodoHandlerTest, TodoTagIsTheTagOfWhatGetSends) {
  Fixture f;
  const http::Response created = f.call("POST", "/api/todos", R"({"title":"milk"})");
  ASSERT_EQ(created.status, 200);
  const http::Response got = f.call("GET", "/api/todos/id-1");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(etag(got), http::StrongEntityTag(got.body));
  EXPECT_EQ(etag(created), etag(got));

  // A PUT that creates the todo knows its stored form, and tags it.
  const http::Response fresh = f.call("PUT", "/api/todos/fresh", R"({"title":"cream","dueAt":"2024-05-09"})");
  ASSERT_EQ(fresh.status, 200);
  // Checked first because two missing tags would pass the next comparison. The due date is a real
  // day written YYYY-MM-DD, so the handler can tag it without a read.
  EXPECT_NE(etag(fresh), "");
  EXPECT_EQ(etag(fresh), etag(f.call("GET", "/api/todos/fresh")));

  // One without If-Match that updates the todo answers untagged, having
  // written once and read nothing: the stored creation time is not known.
  const int reads = f.repo.find_calls;
  const http::Response put = f.call("PUT", "/api/todos/id-1", R"({"title":"oat milk"})");
  ASSERT_EQ(put.status, 200);
  EXPECT_EQ(etag(put), "");
  EXPECT_EQ(f.repo.find_calls, reads);
  const http::Response now = f.call("GET", "/api/todos/id-1");
  EXPECT_NE(etag(now), etag(got));

  // The tag missing from the update's answer is obtained by a GET, and from then on it works as a
  // validator, while the tag from before the update no longer matches.
  const http::Response same = f.call("GET", "/api/todos/id-1", "", {{"If-None-Match", etag(now)}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(etag(same), etag(now));
  EXPECT_EQ(f.call("GET", "/api/todos/id-1", "", {{"If-None-Match", etag(got)}}).status, 200);
}

TEST(TodoHandlerTest, IfMatchSavesOnlyOverTheTaggedVersion) {
  // Supplies the tags and the starting rows. A tag is a hash of the body, so one taken here holds
  // in any other fixture with equal rows.
  Fixture seed;
  seed.repo.rows["a"] = {.id = "a", .title = "A", .sort_order = 1, .created_at = kNoon, .updated_at = kNoon};
  const std::string todo_tag = etag(seed.call("GET", "/api/todos/a"));
  const std::string list_tag = etag(seed.call("GET", "/api/todos"));
  const std::string put = R"({"title":"B"})";
  const std::string batch = R"({"todos":[{"id":"a","title":"A","sortOrder":2}]})";
  struct Case {
    std::string path, body, if_match;
    int status;
  };
  const Case cases[] = {
      {"/api/todos/a", put, todo_tag, 200},
      {"/api/todos/a", put, "\"x\", " + todo_tag, 200},
      {"/api/todos/a", put, "*", 200},
      {"/api/todos/a", put, "W/" + todo_tag, 412},  // weak tags never hold
      {"/api/todos/a", put, list_tag, 412},
      {"/api/todos/new", put, "*", 412},  // nothing stored: nothing holds
      {"/api/todos/new", put, todo_tag, 412},
      {"/api/todos/a", R"({"title":" "})", "\"x\"", 400},  // validation comes first
      {"/api/todos/batch", batch, list_tag, 204},
      {"/api/todos/batch", batch, "*", 204},
      {"/api/todos/batch", batch, todo_tag, 412},
      {"/api/todos/batch", batch, "W/" + list_tag, 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " If-Match: " + c.if_match);
    Fixture f;
    // Every case starts from the same rows, since a successful one changes them.
    f.repo.rows = seed.repo.rows;
    const http::Response res = f.call("PUT", c.path, c.body, {{"If-Match", c.if_match}});
    EXPECT_EQ(res.status, c.status);
    if (c.status == 412) {
      EXPECT_EQ(res.body, "precondition failed\n");
      EXPECT_EQ(contentType(res), kText);
      EXPECT_EQ(f.repo.rows, seed.repo.rows);
    }
    // The 200 cases all save "a", so the path can be fixed here. With If-Match the answer is
    // tagged even for an update, because the conditional save hands back the stored form.
    if (c.status == 200) {
      // The tag of what storage keeps, which the fake keeps as saved.
      EXPECT_EQ(etag(res), etag(f.call("GET", "/api/todos/a")));
      EXPECT_EQ(f.repo.rows.at("a").title, "B");
    }
    if (c.status == 204) {
      EXPECT_EQ(f.repo.rows.at("a").sort_order, 2);
    }
  }
}

// A list whose JSON is several KiB, and one todo over 1 KiB by itself.
void seedLarge(FakeTodoRepository& repo) {
  for (int i = 0; i < 30; ++i) {
    const std::string id = "t" + std::to_string(i);
    repo.rows[id] = {.id = id, .title = "todo " + std::to_string(i), .sort_order = i, .created_at = kNoon,
                     .updated_at = kNoon};
  }
  repo.rows["big"] = {.id = "big", .title = "big", .content = std::string(3000, 'x'), .sort_order = 99,
                      .created_at = kNoon, .updated_at = kNoon};
}

const http::Header kGzip{"Accept-Encoding", "gzip, deflate, br"};

TEST(TodoHandlerTest, LargeAnswersGoOutGzipCodedToClientsThatAsk) {
  for (const std::string path : {"/api/todos", "/api/todos/big"}) {
    SCOPED_TRACE(path);
    Fixture f;
    seedLarge(f.repo);
    const http::Response plain = f.call("GET", path);
    const http::Response coded = f.call("GET", path, "", {kGzip});
    ASSERT_EQ(plain.status, 200);
    ASSERT_EQ(coded.status, 200);
    EXPECT_EQ(header(plain, "Content-Encoding"), "<absent>");
    EXPECT_EQ(header(coded, "Content-Encoding"), "gzip");
    EXPECT_EQ(header(plain, "Vary"), "Accept-Encoding");
    EXPECT_EQ(header(coded, "Vary"), "Accept-Encoding");
    EXPECT_EQ(contentType(coded), kJSON);
    EXPECT_EQ(http::testing::Gunzip(coded.body), plain.body);
    EXPECT_LT(coded.body.size() * 4, plain.body.size());
    EXPECT_EQ(etag(plain), http::StrongEntityTag(plain.body));
    // The coded answer's tag is built from the plain tag, not hashed from the coded bytes, so
    // either can be recognised from the other.
    EXPECT_EQ(etag(coded), http::GzipEntityTag(etag(plain)));

    // Each tag is current for either coding; a 304 carries the tag of the
    // coding the request would have got.
    for (const std::string& held : {etag(plain), etag(coded)}) {
      // All four pairings of held tag and accepted coding are tried. A client holding the plain
      // copy that now accepts gzip still gets a 304, but with the gzip tag. There is no
      // Content-Encoding on it, as no body is sent.
      SCOPED_TRACE(held);
      const http::Response to_gzip = f.call("GET", path, "", {kGzip, {"If-None-Match", held}});
      EXPECT_EQ(to_gzip.status, 304);
      EXPECT_EQ(etag(to_gzip), etag(coded));
      EXPECT_EQ(header(to_gzip, "Vary"), "Accept-Encoding");
      EXPECT_EQ(header(to_gzip, "Content-Encoding"), "<absent>");
      const http::Response to_plain = f.call("GET", path, "", {{"If-None-Match", held}});
      EXPECT_EQ(to_plain.status, 304);
      EXPECT_EQ(etag(to_plain), etag(plain));
    }
  }
}

TEST(TodoHandlerTest, OnlyLargeAnswersToClientsAcceptingGzipAreCoded) {
  struct Case {
    bool compression;
    std::string path;
    std::string accept;
    bool coded;
    std::string vary;
  };
  const Case cases[] = {
      {true, "/api/todos/t1", "gzip", false, "Accept-Encoding"},  // a small todo
      {true, "/api/todos/big", "gzip;q=0", false, "Accept-Encoding"},
      {true, "/api/todos/big", "identity", false, "Accept-Encoding"},
      {true, "/api/todos/big", "*", true, "Accept-Encoding"},
      {true, "/api/todos/nope", "gzip", false, "<absent>"},  // errors are plain text
      {false, "/api/todos/big", "gzip", false, "<absent>"},
      {false, "/api/todos", "gzip", false, "<absent>"},
  };
  // The baseline GET sends no Accept-Encoding, so an uncoded answer must match it byte for byte
  // and tag for tag. The 404 has no Vary because it is written before the coding is negotiated.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.accept + (c.compression ? "" : " off"));
    Fixture f(c.compression);
    seedLarge(f.repo);
    const http::Response plain = f.call("GET", c.path);
    const http::Response res = f.call("GET", c.path, "", {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(header(res, "Content-Encoding"), c.coded ? "gzip" : "<absent>");
    EXPECT_EQ(header(res, "Vary"), c.vary);
    if (!c.coded) {
      EXPECT_EQ(res.body, plain.body);
      EXPECT_EQ(etag(res), etag(plain));
    }
  }
}

TEST(TodoHandlerTest, EveryGzipAnswerOfOneListVersionSharesOneCodedCopy) {
  Fixture f;
  seedLarge(f.repo);
  // serve() keeps the shared parts, which call() would flatten into the body.
  const http::Response first = f.serve("GET", "/api/todos", "", {kGzip});
  // The condition fails on purpose: it sends the request through the cache's Get instead of a
  // fresh Load, and still ends in a full answer.
  const http::Response again = f.serve("GET", "/api/todos", "", {kGzip, {"If-None-Match", "\"x\""}});
  const http::Response third = f.serve("GET", "/api/todos", "", {kGzip});
  ASSERT_EQ(first.parts.size(), 1u);
  ASSERT_EQ(again.parts.size(), 1u);
  ASSERT_EQ(third.parts.size(), 1u);
  // These compare pointers, not text: all three answers must refer to the very same string. The
  // third comes after a second read of storage, so an unchanged list must keep its coded copy.
  EXPECT_EQ(first.parts[0].shared, again.parts[0].shared);
  EXPECT_EQ(first.parts[0].shared, third.parts[0].shared);
  EXPECT_EQ(f.repo.find_all_calls, 2);  // two plain reads, one coded copy
  // A new version of the list gets a coded copy of its own.
  ASSERT_EQ(f.call("PUT", "/api/todos/t1", R"({"title":"renamed"})").status, 200);
  const http::Response after = f.serve("GET", "/api/todos", "", {kGzip});
  ASSERT_EQ(after.parts.size(), 1u);
  // Here the bytes are compared. `first` still holds the old copy, which stays alive and unchanged
  // after the list moves on.
  EXPECT_NE(*after.parts[0].shared, *first.parts[0].shared);
}

TEST(TodoHandlerTest, IfMatchHoldsWithTheGzipTag) {
  Fixture seed;
  seedLarge(seed.repo);
  const std::string todo_tag = etag(seed.call("GET", "/api/todos/big", "", {kGzip}));
  const std::string list_tag = etag(seed.call("GET", "/api/todos", "", {kGzip}));
  // Guards the cases below: were the answers sent uncoded, these would be plain tags and the test
  // would prove nothing about the gzip form.
  ASSERT_TRUE(todo_tag.ends_with("-gzip\""));
  ASSERT_TRUE(list_tag.ends_with("-gzip\""));
  struct Case {
    std::string path, body, if_match;
    int status;
  };
  const Case cases[] = {
      {"/api/todos/big", R"({"title":"B","content":"short"})", todo_tag, 200},
      {"/api/todos/big", R"({"title":"B"})", "W/" + todo_tag, 412},
      {"/api/todos/t1", R"({"title":"B"})", todo_tag, 412},
      {"/api/todos/batch", R"({"todos":[{"id":"t1","title":"B"}]})", list_tag, 204},
      {"/api/todos/batch", R"({"todos":[{"id":"t1","title":"B"}]})", todo_tag, 412},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " If-Match: " + c.if_match);
    Fixture f;
    f.repo.rows = seed.repo.rows;
    // The request accepts gzip as well, so only the size of the answer decides whether it is
    // coded.
    const http::Response res = f.call("PUT", c.path, c.body, {kGzip, {"If-Match", c.if_match}});
    EXPECT_EQ(res.status, c.status);
    if (c.status == 412) {
      EXPECT_EQ(f.repo.rows, seed.repo.rows);
    }
    if (c.status == 200) {
      // A small answer goes out as it is, with the plain tag of what is stored.
      EXPECT_EQ(header(res, "Content-Encoding"), "<absent>");
      EXPECT_EQ(etag(res), etag(f.call("GET", c.path)));
    }
  }
}

}  // namespace
}  // namespace quorrel::handler
