#include "internal/handler/trash_handler.h"

#include <gtest/gtest.h>

#include "internal/handler/todo_handler.h"
#include "internal/port/testing/fakes.h"

namespace quorrel::handler {
namespace {

namespace http = platform::http;

const base::Instant kNoon = *base::ParseRFC3339("2024-05-01T12:00:00Z");

// A trash beside a FakeTodoRepository's rows: deletions move rows into it.
class FakeTrash final : public port::TodoTrash {
 public:
  explicit FakeTrash(port::testing::FakeTodoRepository& repo) : repo_(repo) {}
  std::map<std::string, domain::DeletedTodo> entries;

  base::Result<bool> MoveToTrash(const base::Context&, std::string_view id, const base::Instant& at,
                                 std::string_view by) override {
    auto it = repo_.rows.find(std::string(id));
    if (it == repo_.rows.end()) return false;
    entries[it->first] = {.todo = it->second, .deleted_at = at, .deleted_by = std::string(by)};
    repo_.rows.erase(it);
    return true;
  }
  base::Status VisitTrash(const base::Context&, const base::Instant& since,
                          const port::DeletedTodoVisitor& visit) override {
    for (auto& [id, entry] : entries) {
      // The bound is inclusive: an entry deleted exactly at `since` is still visited.
      if (entry.deleted_at < since) continue;
      // The visitor takes a mutable reference, so it gets a copy and can't change the stored
      // entry.
      domain::DeletedTodo copy = entry;
      if (auto st = visit(copy); !st) return st;
    }
    return {};
  }
  // Leaves `taken` empty: a row already stored under the id is overwritten. An id given twice is
  // restored once and then reported missing, since its entry is gone by the second round.
  base::Result<domain::RestoreOutcome> Restore(const base::Context&, std::span<const std::string> ids,
                                               const base::Instant&) override {
    domain::RestoreOutcome out;
    for (const std::string& id : ids) {
      auto it = entries.find(id);
      if (it == entries.end()) {
        out.missing.push_back(id);
        continue;
      }
      repo_.rows[id] = it->second.todo;
      out.restored.push_back(it->second.todo);
      entries.erase(it);
    }
    return out;
  }
  base::Result<uint64_t> Purge(const base::Context&, const base::Instant&, std::size_t) override { return 0; }

 private:
  port::testing::FakeTodoRepository& repo_;
};

// The order of the members matters: each is built from references or pointers to those above it.
// The handler's callback also captures `this`, so a Fixture must stay where it was built and not
// be copied or moved.
struct Fixture {
  port::testing::FakeTodoRepository repo;
  port::testing::FakeIDGenerator ids;
  FakeTrash trash{repo};
  usecase::TodoUseCase uc{repo, ids, [] { return kNoon; }};
  usecase::TrashUseCase trash_uc{trash, [] { return kNoon; }, std::chrono::hours(1)};
  // Conditional list reads are answered from the cache for an hour, unless told.
  TodoHandler todos{uc, {.list_max_age = std::chrono::hours(1), .compression = false, .trash = &trash_uc}};
  TrashHandler handler{trash_uc, {.compression = false, .list_changed = [this] { todos.ListChanged(); }}};

  http::Response call(std::string method, std::string path, std::string body = "", std::string user = "",
                      std::vector<http::Header> headers = {}) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.body = std::move(body);
    for (http::Header& field : headers) req.headers.Add(field.name, std::move(field.value));
    http::Response res;
    // The credential's name travels on the response; the delete records it as `deleted_by`.
    res.user = std::move(user);
    if (req.path == "/api/trash") {
      handler.HandleTrash(res, req);
    } else if (req.path == "/api/trash/restore") {
      handler.HandleRestore(res, req);
    } else if (req.path == "/api/todos") {
      todos.HandleTodos(res, req);
    } else {
      todos.HandleTodoByID(res, req);
    }
    // Joins the parts, shared or owned, onto the body, so that tests compare one string however
    // the handler split its answer.
    for (const http::BodyPart& part : res.parts) res.body += part.shared ? *part.shared : part.bytes;
    res.parts.clear();
    return res;
  }
};

TEST(TrashHandlerTest, DeleteKeepsItsAnswersAndNamesTheCredential) {
  Fixture f;
  ASSERT_EQ(f.call("PUT", "/api/todos/a", R"({"title":"A"})").status, 200);
  const http::Response first = f.call("DELETE", "/api/todos/a", "", "ci-bot");
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  const http::Response again = f.call("DELETE", "/api/todos/a", "", "ci-bot");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "not found\n");
  ASSERT_EQ(f.trash.entries.count("a"), 1u);
  EXPECT_EQ(f.trash.entries["a"].deleted_by, "ci-bot");
  EXPECT_EQ(f.trash.entries["a"].deleted_at, kNoon);
  const http::Response listed = f.call("GET", "/api/trash");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(*listed.headers.Get("Cache-Control"), "no-store");
  EXPECT_NE(listed.body.find(R"("deletedAt":"2024-05-01T12:00:00Z","deletedBy":"ci-bot"})"), std::string::npos)
      << listed.body;
}

TEST(TrashHandlerTest, ARestoreIsSeenByTheNextConditionalListRead) {
  Fixture f;
  ASSERT_EQ(f.call("PUT", "/api/todos/a", R"({"title":"A"})").status, 200);
  ASSERT_EQ(f.call("DELETE", "/api/todos/a").status, 204);
  const http::Response empty = f.call("GET", "/api/todos");
  ASSERT_EQ(empty.body, "[]\n");
  // The tag of the empty list, sent back after the restore. Had the restore not called
  // ListChanged, the cached list could still match it and the read would not show "a".
  const std::string tag = *empty.headers.Get("ETag");
  // "a" is in the trash and "b" never existed, so one is restored and the other comes back under
  // "missing", still with status 200.
  const http::Response restored = f.call("POST", "/api/trash/restore", R"({"ids":["a","b"]})");
  EXPECT_EQ(restored.status, 200);
  EXPECT_NE(restored.body.find(R"("missing":["b"],"taken":[]})"), std::string::npos) << restored.body;
  // Not the cached empty list: the restore dropped it.
  const http::Response after = f.call("GET", "/api/todos", "", "", {{"If-None-Match", tag}});
  EXPECT_EQ(after.status, 200);
  EXPECT_NE(after.body.find(R"("id":"a")"), std::string::npos);
}

}  // namespace
}  // namespace quorrel::handler
