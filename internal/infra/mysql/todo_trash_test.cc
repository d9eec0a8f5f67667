#include "internal/infra/mysql/todo_trash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "internal/infra/mysql/todo_repository.h"
#include "internal/platform/sql/testing/test_database.h"

namespace quorrel::infra::mysql {
namespace {

namespace sql = platform::sql;
using domain::Todo;

constexpr int64_t kMay1 = 1714521600;  // 2024-05-01T00:00:00Z

base::Context background() { return base::Context::Background(); }
base::Instant utc(int64_t seconds) { return base::Instant::FromUnix(seconds, 0); }

class TodoTrashTest : public sql::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the test database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // Room for a connection to each of the four threads of the concurrency test at once.
    auto db = test_db_->Open({.max_open = 16, .max_idle = 16});
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = std::move(*db);
    repo_ = NewTodoRepository(*db_);
    trash_ = NewTodoTrash(*db_);
    ASSERT_TRUE(repo_->EnsureSchema(background()).has_value());
    const base::Status st = trash_->EnsureSchema(background());
    ASSERT_TRUE(st.has_value()) << st.error().text();
  }

  void put(const Todo& t) {
    auto effect = repo_->Save(background(), t);
    ASSERT_TRUE(effect.has_value()) << effect.error().text();
  }

  // With the default of 0 the listing starts at 1970 and so returns the whole trash. Each entry is
  // copied, as the visitor's reference isn't kept beyond the call.
  std::vector<domain::DeletedTodo> listed(int64_t since = 0) {
    std::vector<domain::DeletedTodo> out;
    const base::Status st = trash_->VisitTrash(background(), utc(since), [&](domain::DeletedTodo& d) -> base::Status {
      out.push_back(d);
      return {};
    });
    EXPECT_TRUE(st.has_value()) << st.error().text();
    return out;
  }

  // Declared before its two users and therefore destroyed after them, as both work on this pool.
  std::unique_ptr<sql::Db> db_;
  std::unique_ptr<TodoRepository> repo_;
  std::unique_ptr<TodoTrash> trash_;
};

// A todo as stored: every field, a due date, whole seconds in UTC.
Todo full(std::string id) {
  return Todo{.id = std::move(id),
              .title = "Renew passport",
              .completed = true,
              .due_at = "2031-02-03",
              .content = "form B",
              .sort_order = -7,
              .created_at = utc(kMay1),
              .updated_at = utc(kMay1 + 60)};
}

TEST_F(TodoTrashTest, MoveListRestoreRoundTripsEveryField) {
  const Todo t = full("a/b");
  put(t);
  auto moved = trash_->MoveToTrash(background(), t.id, utc(kMay1 + 120), "alice");
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_TRUE(*moved);
  // The second deletion comes a second later under another name. The listing below still shows
  // alice and +120, so it left the entry alone.
  auto again = trash_->MoveToTrash(background(), t.id, utc(kMay1 + 121), "bob");
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);  // gone already: nothing more is kept

  const auto entries = listed();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0], (domain::DeletedTodo{.todo = t, .deleted_at = utc(kMay1 + 120), .deleted_by = "alice"}));
  // One second past the deletion at +120, so the entry falls outside the listing.
  EXPECT_TRUE(listed(kMay1 + 121).empty());

  const std::vector<std::string> ids = {"a/b", "nope"};
  // Deleted before the oldest kept: missing, even while stored.
  auto stale = trash_->Restore(background(), ids, utc(kMay1 + 121));
  ASSERT_TRUE(stale.has_value());
  EXPECT_EQ(stale->missing, ids);
  // The stale attempt must have left the entry in place, or this restore would find nothing.
  auto back = trash_->Restore(background(), ids, utc(0));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  ASSERT_EQ(back->restored.size(), 1u);
  EXPECT_EQ(back->restored[0], t);
  EXPECT_EQ(back->missing, std::vector<std::string>{"nope"});
  auto stored = repo_->FindByID(background(), t.id);
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ(**stored, t);
  EXPECT_TRUE(listed().empty());
}

TEST_F(TodoTrashTest, ConcurrentDeletionsOfOneTodoDeleteItOnce) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string id = "t" + std::to_string(round);
    put(full(id));
    std::atomic<int> deleted{0}, failed{0};
    {
      // The threads join when the vector is destroyed at the end of this block, so the counters
      // are final when read below.
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          auto r = trash_->MoveToTrash(background(), id, utc(kMay1 + round), "u" + std::to_string(i));
          if (!r) {
            ++failed;
          } else if (*r) {
            ++deleted;
          }
        });
      }
    }
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(deleted.load(), 1) << id;
  }
  // One entry a round, 20 in all: the losing threads added none.
  EXPECT_EQ(listed().size(), static_cast<std::size_t>(kRounds));
}

TEST_F(TodoTrashTest, PurgeRemovesTheOldestFirstAndNoMoreThanAsked) {
  for (int i = 0; i < 5; ++i) {
    const std::string id = "p" + std::to_string(i);
    put(full(id));
    ASSERT_TRUE(trash_->MoveToTrash(background(), id, utc(kMay1 + i), "").has_value());
  }
  // The entries lie at +0 to +4 and the bound +4 is exclusive, so p0 to p3 qualify. The limit of 3
  // leaves one of them to the second call, and p4 survives both.
  auto purged = trash_->Purge(background(), utc(kMay1 + 4), 3);
  ASSERT_TRUE(purged.has_value()) << purged.error().text();
  EXPECT_EQ(*purged, 3u);
  auto rest = trash_->Purge(background(), utc(kMay1 + 4), 3);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(*rest, 1u);
  const auto left = listed();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].todo.id, "p4");
  EXPECT_EQ(left[0].deleted_by, "");
}

}  // namespace
}  // namespace quorrel::infra::mysql
