#include "internal/usecase/todo_usecase.h"

#include <gtest/gtest.h>

#include "internal/port/testing/fakes.h"

namespace quorrel::usecase {
namespace {

using port::testing::FakeIDGenerator;
using port::testing::FakeTodoRepository;
using port::testing::FakeTodoSource;

// Has a fraction finer than a millisecond and an offset other than UTC, so a save that dropped
// either would show. In UTC it is 06:30:00.123456789, which makes UnixMilli 1714545000123.
const base::Instant kNoon = *base::ParseRFC3339("2024-05-01T12:00:00.123456789+05:30");
const base::Instant kEarlier = *base::ParseRFC3339("2020-01-01T00:00:00Z");
const base::Context kCtx = base::Context::Background();

// The service keeps references to `repo` and `ids`, and its clock captures `this`. So `uc` must
// stay declared after the fakes, to be built last and destroyed first, and a fixture must not be
// copied or moved: the clock would still count in the old object.
struct Fixture {
  FakeTodoRepository repo;
  FakeIDGenerator ids;
  int clock_reads = 0;
  TodoUseCase uc{repo, ids, [this] {
                   ++clock_reads;
                   return kNoon;
                 }};
};

TEST(TodoUseCaseTest, SaveFillsDefaultsFromOneClockReading) {
  Fixture f;
  // The caller's update time is set on purpose: it must be overwritten, unlike a creation time or
  // sort order, which are kept when given.
  auto got = f.uc.SaveTodo(kCtx, {.title = "buy milk", .updated_at = kEarlier});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->todo.id, "id-1");
  EXPECT_EQ(got->todo.created_at, kNoon);
  EXPECT_EQ(got->todo.updated_at, kNoon);
  // Checks the offset by itself: the stored time keeps the clock's +05:30 (19800 seconds) instead
  // of being turned into UTC.
  EXPECT_EQ(got->todo.updated_at.OffsetSeconds(), kNoon.OffsetSeconds());
  EXPECT_EQ(got->todo.sort_order, kNoon.UnixMilli());
  EXPECT_EQ(f.clock_reads, 1);
  EXPECT_EQ(f.repo.rows.at("id-1"), got->todo);
}

TEST(TodoUseCaseTest, SaveKeepsGivenIdentityCreationAndOrder) {
  Fixture f;
  auto got = f.uc.SaveTodo(kCtx, {.id = "a", .title = "t", .sort_order = 7, .created_at = kEarlier});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->todo.id, "a");
  EXPECT_EQ(got->todo.sort_order, 7);
  EXPECT_EQ(got->todo.created_at, kEarlier);
  EXPECT_EQ(got->todo.updated_at, kNoon);
  EXPECT_EQ(f.ids.calls, 0);
  // Naming an identifier doesn't make a save an update; what counts is that no row "a" existed
  // yet.
  EXPECT_TRUE(got->inserted);
  // Saved again, the todo is an update: storage kept the first creation time.
  auto again = f.uc.SaveTodo(kCtx, {.id = "a", .title = "t2"});
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->inserted);
}

TEST(TodoUseCaseTest, SaveFailuresStoreNothing) {
  {
    Fixture f;
    // U+00A0 is a no-break space, so the blank check has to know Unicode spaces and not just ASCII
    // ones.
    auto got = f.uc.SaveTodo(kCtx, {.title = " \u00a0 "});
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), domain::ErrEmptyTitle()));
    // Zero clock readings and zero mints pin the order: the title is checked before any default is
    // filled in.
    EXPECT_EQ(f.clock_reads, 0);
    EXPECT_EQ(f.ids.calls, 0);
    EXPECT_EQ(f.repo.save_calls, 0);
  }
  {
    Fixture f;
    // Minting comes before storing, so a generator error must leave the repository uncalled.
    f.ids.fail_next = base::Internal("no clock");
    auto got = f.uc.SaveTodo(kCtx, {.title = "buy milk"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "no clock");
    EXPECT_EQ(f.repo.save_calls, 0);
  }
  {
    Fixture f;
    f.repo.fail_next = base::Internal("disk on fire");
    auto got = f.uc.SaveTodo(kCtx, {.title = "buy milk"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "disk on fire");
  }
}

// The batch is read in chunks of two: positions count over the whole batch,
// and storage gets the client's todos first, then the minted ones.
TEST(TodoUseCaseTest, BatchCompletesEachTodoFromOneClockReading) {
  Fixture f;
  FakeTodoSource todos({
      {.title = "a"},
      {.id = "keep", .title = "b", .sort_order = 42, .created_at = kEarlier},
      {.title = "c", .updated_at = kEarlier},
  });
  ASSERT_TRUE(f.uc.SaveAllTodos(kCtx, todos).has_value());
  EXPECT_EQ(f.clock_reads, 1);
  EXPECT_EQ(f.ids.calls, 2);
  // "c" gets 3, its position in the batch, although "keep" before it brought its own 42: elements
  // with a given order still count. "a" gets 1.
  const std::vector<domain::Todo> want = {
      {.id = "keep", .title = "b", .sort_order = 42, .created_at = kEarlier, .updated_at = kNoon},
      {.id = "id-1", .title = "a", .sort_order = 1, .created_at = kNoon, .updated_at = kNoon},
      {.id = "id-2", .title = "c", .sort_order = 3, .created_at = kNoon, .updated_at = kNoon},
  };
  // Chunked reading must still end in one batch at the repository; the assertion also guards the
  // index below.
  ASSERT_EQ(f.repo.saved_batches.size(), 1u);
  EXPECT_EQ(f.repo.saved_batches[0], want);
  EXPECT_EQ(f.repo.rows.size(), 3u);
}

// Another process may have minted the same identifier already: a todo with a
// minted identifier is stored under a new one instead of replacing that todo,
// while a todo that names its identifier replaces the stored one.
TEST(TodoUseCaseTest, MintedIdentifiersNeverReplaceAStoredTodo) {
  const domain::Todo theirs = {.id = "id-1", .title = "theirs"};
  {
    Fixture f;
    // The fake generator's first identifier is "id-1", so this row forces a collision on the first
    // mint.
    f.repo.rows["id-1"] = theirs;
    auto got = f.uc.SaveTodo(kCtx, {.title = "mine"});
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->todo.id, "id-2");
    EXPECT_EQ(f.repo.rows.at("id-1"), theirs);
    EXPECT_EQ(f.repo.rows.at("id-2"), got->todo);
    EXPECT_EQ(f.repo.taken, std::vector<std::string>{"id-1"});
    EXPECT_TRUE(got->inserted);

    // The same identifier, now named by the caller, does replace the row: the protection depends
    // on where the identifier came from, not on its value.
    auto replaced = f.uc.SaveTodo(kCtx, {.id = "id-1", .title = "named"});
    ASSERT_TRUE(replaced.has_value());
    EXPECT_FALSE(replaced->inserted);
    EXPECT_EQ(f.repo.rows.at("id-1").title, "named");
  }
  {
    Fixture f;
    f.repo.rows["id-1"] = theirs;
    FakeTodoSource todos({{.title = "a"}, {.id = "keep", .title = "b"}, {.title = "c"}});
    ASSERT_TRUE(f.uc.SaveAllTodos(kCtx, todos).has_value());
    EXPECT_EQ(f.repo.rows.at("id-1"), theirs);
    // "a" is refused "id-1" and minted again as "id-2" before "c" is minted, which leaves "id-3"
    // for "c". Minting for the whole batch first would have given "id-2" to "c".
    EXPECT_EQ(f.repo.rows.at("id-2").title, "a");
    EXPECT_EQ(f.repo.rows.at("keep").title, "b");
    EXPECT_EQ(f.repo.rows.at("id-3").title, "c");
    EXPECT_EQ(f.repo.rows.size(), 4u);
  }
  {
    // A conditional batch too.
    Fixture f;
    f.repo.rows["id-1"] = theirs;
    FakeTodoSource todos({{.title = "a"}});
    ASSERT_TRUE(f.uc.SaveAllTodosIf(kCtx, todos, [](std::span<const domain::Todo>) { return true; }).has_value());
    EXPECT_EQ(f.repo.rows.at("id-1"), theirs);
    EXPECT_EQ(f.repo.rows.at("id-2").title, "a");
  }
  {
    // A generator that fails while minting again fails the save.
    Fixture f;
    f.repo.rows["id-1"] = theirs;
    // Lets one mint succeed, the "id-1" that collides, so the error hits the second attempt.
    f.ids.fail_after = 1;
    f.ids.fail_next = base::Internal("no clock");
    auto got = f.uc.SaveTodo(kCtx, {.title = "mine"});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), "no clock");
    EXPECT_EQ(f.repo.rows.size(), 1u);
  }
}

// A blank title anywhere, or a batch that can't be read, stops the batch
// before anything is minted or stored; a failure while storing leaves the
// table as it was.
TEST(TodoUseCaseTest, BatchFailuresStoreNothing) {
  const std::vector<domain::Todo> batch = {{.title = "a"}, {.id = "b", .title = "b"}, {.title = "c"}, {.title = "d"}};
  {
    Fixture f;
    std::vector<domain::Todo> blank = batch;
    // Blanks the last of four, so the whole batch must be validated before the first identifier is
    // minted.
    blank[3].title = " \t";
    FakeTodoSource todos(blank);
    auto st = f.uc.SaveAllTodos(kCtx, todos);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), domain::ErrEmptyTitle()));
    EXPECT_EQ(f.repo.save_all_calls, 0);
    EXPECT_EQ(f.ids.calls, 0);
    EXPECT_EQ(f.clock_reads, 0);
  }
  {
    Fixture f;
    FakeTodoSource todos(batch);
    // The source breaks partway through the validating read, so the conditional save never reaches
    // the repository, even with a check that accepts everything.
    todos.fail_at = 2;
    auto st = f.uc.SaveAllTodosIf(kCtx, todos, [](std::span<const domain::Todo>) { return true; });
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "unreadable batch");
    EXPECT_EQ(f.repo.save_all_if_calls, 0);
    EXPECT_EQ(f.ids.calls, 0);
  }
  {
    Fixture f;
    f.repo.rows["x"] = {.id = "x", .title = "kept"};
    const auto before = f.repo.rows;
    // "a" gets its identifier, "b" has its own, and minting for "c" fails with storing already
    // under way. The rows must then equal the snapshot, with neither "a" nor "b" left behind.
    f.ids.fail_after = 1;
    f.ids.fail_next = base::Internal("no clock");
    FakeTodoSource todos(batch);
    auto st = f.uc.SaveAllTodos(kCtx, todos);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), "no clock");
    EXPECT_EQ(f.repo.rows, before);
  }
}

TEST(TodoUseCaseTest, EmptyBatchIsPassedOn) {
  Fixture f;
  FakeTodoSource todos({});
  ASSERT_TRUE(f.uc.SaveAllTodos(kCtx, todos).has_value());
  // An empty batch is not short-circuited: the repository is still called once and decides what it
  // means.
  EXPECT_EQ(f.repo.save_all_calls, 1);
}

TEST(TodoUseCaseTest, ReadsAndDeletesPassThrough) {
  Fixture f;
  f.repo.rows["x"] = {.id = "x", .title = "t"};
  EXPECT_EQ(f.uc.ListTodos(kCtx)->size(), 1u);
  EXPECT_EQ(f.uc.GetTodo(kCtx, "x")->value().title, "t");
  // Two layers: the result holds a value, meaning no error, and the optional inside it is empty.
  // Dereferencing the result relies on the call having succeeded.
  EXPECT_FALSE(f.uc.GetTodo(kCtx, "y")->has_value());
  EXPECT_TRUE(*f.uc.DeleteTodo(kCtx, "x"));
  EXPECT_FALSE(*f.uc.DeleteTodo(kCtx, "x"));
  f.repo.fail_next = base::Internal("gone");
  EXPECT_EQ(f.uc.ListTodos(kCtx).error().text(), "gone");
}

// Conditional saves complete the todo as plain ones do, show the check the
// stored version, and store nothing when it refuses.
TEST(TodoUseCaseTest, ConditionalSavesCheckTheStoredVersion) {
  Fixture f;
  f.repo.rows["a"] = {.id = "a", .title = "old", .sort_order = 5, .created_at = kEarlier, .updated_at = kEarlier};
  const auto before = f.repo.rows;

  // Captures what the check was given, to prove it sees the stored "old" and not the incoming
  // "new".
  std::optional<domain::Todo> seen;
  auto refused = f.uc.SaveTodoIf(kCtx, {.id = "a", .title = "new"}, [&](const std::optional<domain::Todo>& stored) {
    seen = stored;
    return false;
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), domain::ErrPreconditionFailed()));
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->title, "old");
  EXPECT_EQ(f.repo.rows, before);

  auto saved = f.uc.SaveTodoIf(kCtx, {.id = "a", .title = "new"}, [](const auto&) { return true; });
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->saved.updated_at, kNoon);
  // The stored row's order of 5 is not carried over: an incoming 0 takes the clock's milliseconds,
  // as in a plain save.
  EXPECT_EQ(saved->saved.sort_order, kNoon.UnixMilli());
  // `stored` must match a fresh read of the row, which can differ from `saved`, the record handed
  // to storage.
  EXPECT_EQ(std::optional(saved->stored), f.repo.FindByID(kCtx, "a").value());

  // An accepting check doesn't bypass title validation.
  auto blank = f.uc.SaveTodoIf(kCtx, {.id = "a", .title = " "}, [](const auto&) { return true; });
  ASSERT_FALSE(blank.has_value());
  EXPECT_TRUE(base::Is(blank.error(), domain::ErrEmptyTitle()));

  FakeTodoSource batch({{.id = "b", .title = "B"}, {.id = "c", .title = "C"}});
  size_t listed = 0;
  ASSERT_TRUE(f.uc.SaveAllTodosIf(kCtx, batch, [&](std::span<const domain::Todo> stored) {
                    listed = stored.size();
                    return true;
                  }).has_value());
  EXPECT_EQ(listed, 1u);
  EXPECT_EQ(f.repo.rows.at("c").sort_order, 2);
  auto refused_batch = f.uc.SaveAllTodosIf(kCtx, batch, [](std::span<const domain::Todo>) { return false; });
  ASSERT_FALSE(refused_batch.has_value());
  EXPECT_TRUE(base::Is(refused_batch.error(), domain::ErrPreconditionFailed()));
}

}  // namespace
}  // namespace quorrel::usecase
