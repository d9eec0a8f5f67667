/*
 * Runs start-up against scripted stages and checks the order of the calls, the errors returned and
 * the settings parsed, without a database or an open port. The harness takes the default seams and
 * replaces those that reach outside the process with fakes that append to one shared list, which
 * the tests compare after `run` returns. Its fake listener saves what it is given and then fails,
 * so `run` comes back at once with an error even when all the stages before it succeeded. Settings
 * come from environment variables, which belong to the whole process, so the tests set or unset
 * the ones they vary before each case.
 */
#include "cmd/server/app.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cmd/server/config.h"
#include "internal/port/testing/fakes.h"

namespace quorrel::server {
namespace {

namespace http = platform::http;

// A repository whose schema step can be told to fail.
class FakeSchemaRepository final : public composition::TodoRepositoryWithSchema {
 public:
  // `calls` is kept by reference and must outlive the repository; `fail` is this object's own
  // copy, so changing the harness's field later has no effect here.
  explicit FakeSchemaRepository(std::vector<std::string>& calls, std::optional<base::Error> fail)
      : calls_(calls), fail_(std::move(fail)) {}
  base::Status EnsureSchema(const base::Context& ctx) override {
    // The label says whether the context carried a deadline, which is how the tests see that the
    // schema step runs within the start-up budget. It is recorded before the failure check, so a
    // failed step shows in the list too.
    calls_.push_back(ctx.deadline() ? "schema(deadline)" : "schema");
    if (fail_) return std::unexpected(*fail_);
    return {};
  }
  // From here on each override forwards to the in-memory fake, so that only the schema step is
  // scripted.
  base::Result<bool> Delete(const base::Context& c, std::string_view id) override { return inner_.Delete(c, id); }
  base::Result<std::vector<domain::Todo>> FindAll(const base::Context& c) override { return inner_.FindAll(c); }
  base::Status VisitAll(const base::Context& c, const port::TodoVisitor& v) override { return inner_.VisitAll(c, v); }
  base::Result<std::optional<domain::Todo>> FindByID(const base::Context& c, std::string_view id) override {
    return inner_.FindByID(c, id);
  }
  base::Result<port::SaveEffect> Save(const base::Context& c, const domain::Todo& t) override {
    return inner_.Save(c, t);
  }
  base::Status Save(const base::Context& c, domain::Todo& t, const port::MintID& m) override {
    return inner_.Save(c, t, m);
  }
  base::Status SaveAll(const base::Context& c, port::TodoChunks& t) override { return inner_.SaveAll(c, t); }
  base::Result<domain::Todo> SaveIf(const base::Context& c, const domain::Todo& t,
                                    const port::TodoPrecondition& holds) override {
    return inner_.SaveIf(c, t, holds);
  }
  base::Status SaveAllIf(const base::Context& c, port::TodoChunks& t, const port::ListPrecondition& holds,
                         const port::MintID& m) override {
    return inner_.SaveAllIf(c, t, holds, m);
  }
  base::Status SaveAll(const base::Context& c, port::TodoChunks& t, const port::MintID& m) override {
    return inner_.SaveAll(c, t, m);
  }

 private:
  std::vector<std::string>& calls_;
  std::optional<base::Error> fail_;
  port::testing::FakeTodoRepository inner_;
};

// A trash that records its schema step and keeps nothing.
class FakeTrash final : public composition::TodoTrashWithSchema {
 public:
  explicit FakeTrash(std::vector<std::string>& calls) : calls_(calls) {}
  base::Status EnsureSchema(const base::Context& ctx) override {
    calls_.push_back(ctx.deadline() ? "trash schema(deadline)" : "trash schema");
    return {};
  }
  base::Result<bool> MoveToTrash(const base::Context&, std::string_view, const base::Instant&,
                                 std::string_view) override {
    return false;
  }
  // The visitor is not called, so this trash lists as empty.
  base::Status VisitTrash(const base::Context&, const base::Instant&, const port::DeletedTodoVisitor&) override {
    return {};
  }
  base::Result<domain::RestoreOutcome> Restore(const base::Context&, std::span<const std::string>,
                                               const base::Instant&) override {
    return domain::RestoreOutcome{};
  }
  // Purging is done by a thread of its own while `run` is active, so this must leave `calls_`
  // alone: the list has no lock.
  base::Result<uint64_t> Purge(const base::Context&, const base::Instant&, std::size_t) override { return 0; }

 private:
  std::vector<std::string>& calls_;
};

// Holds the script for one `run` and what was seen of it. Use a fresh one for each run, since
// `calls` only grows.
struct Harness {
  std::vector<std::string> calls;
  // An empty field lets its stage succeed. Set them before calling `run`: `fail_schema` is copied
  // when the repository is made, the other two are read when their stage is called.
  std::optional<base::Error> fail_open, fail_ping, fail_schema;
  // Empty unless `run` got as far as the API listener.
  http::Front front;
  http::HeaderMap every_answer;
  std::string listened_on;

  // The closures hold `this`, so the harness must stay in place and outlive the seams it returns.
  Seams seams() {
    // Seams not replaced below keep their real stage, so the use case, the handler and the ID
    // generator are the ones the server runs with.
    Seams s = DefaultSeams();
    s.openDB = [this](std::string_view driver, std::string_view dsn)
        -> base::Result<std::unique_ptr<platform::sql::Db>> {
      calls.push_back("open(" + std::string(driver) + ")");
      if (fail_open) return std::unexpected(*fail_open);
      // A real handle that never connects: the fake seams below never use it.
      return platform::sql::Db::Open(dsn);
    };
    // Only records the call; the handle itself is freed by the owning pointer inside `run`.
    s.closeDB = [this](platform::sql::Db&) -> base::Status {
      calls.push_back("close");
      return {};
    };
    s.pingDB = [this](platform::sql::Db&, const base::Context& ctx) -> base::Status {
      calls.push_back(ctx.deadline() ? "ping(deadline)" : "ping");
      if (fail_ping) return std::unexpected(*fail_ping);
      return {};
    };
    s.newTodoRepository = [this](platform::sql::Db&) {
      calls.push_back("repository");
      return std::make_unique<FakeSchemaRepository>(calls, fail_schema);
    };
    s.newTodoTrash = [this](platform::sql::Db&) {
      calls.push_back("trash");
      return std::make_unique<FakeTrash>(calls);
    };
    s.listenHTTP = [this](std::string_view addr, http::Front f, const Serving& serving) -> base::Status {
      calls.push_back("listen");
      // The address, like `serving` below, refers to locals of `run`, so both are copied to be
      // readable after it returns.
      listened_on = addr;
      front = std::move(f);
      every_answer = serving.headers;
      // Failing here is what ends `run`. A success would be returned as success, and the tests
      // that assert an error would fail.
      return std::unexpected(base::Internal("listen tcp " + std::string(addr) + ": bind: address already in use"));
    };
    return s;
  }
};

TEST(RunTest, StagesRunInOrderAndStopAtTheFirstFailure) {
  struct Case {
    std::string name;
    // At most one is true, naming the stage that fails; with all false, start-up reaches the fake
    // listener, which fails by itself.
    bool open, ping, schema;
    std::vector<std::string> want;
    std::string err;
  };
  // A failed open has no "close", because the closing guard is made only once there is a database.
  // Every later failure ends with it. The last row expects the trash, so it needs
  // QUORREL_TRASH_RETENTION to be other than 0.
  const std::vector<Case> cases = {
      {"open fails", true, false, false, {"open(mysql)"}, "bad dsn"},
      {"ping fails", false, true, false, {"open(mysql)", "ping(deadline)", "close"}, "refused"},
      {"schema fails",
       false,
       false,
       true,
       {"open(mysql)", "ping(deadline)", "repository", "schema(deadline)", "close"},
       "Error 1142"},
      {"listener fails",
       false,
       false,
       false,
       {"open(mysql)", "ping(deadline)", "repository", "schema(deadline)", "trash", "trash schema(deadline)", "listen",
        "close"},
       "listen tcp :8080: bind: address already in use"},
  };
  // The last case expects ":8080", the address used when none is set.
  unsetenv("QUORREL_HTTP_ADDR");
  unsetenv("QUORREL_STATIC_DIR");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    if (c.open) h.fail_open = base::Internal("bad dsn");
    if (c.ping) h.fail_ping = base::Internal("refused");
    if (c.schema) h.fail_schema = base::Internal("Error 1142");
    const base::Status st = run(h.seams());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text(), c.err);
    // Compares the whole list, so an extra, missing or reordered stage fails as well.
    EXPECT_EQ(h.calls, c.want);
  }
}

TEST(RunTest, PoolSizeIsAWholeNumberFromOneToTheMaximum) {
  struct Case {
    const char* value;
    bool ok;
  };
  // An empty value counts as unset. Signs, spaces and trailing letters are refused, and the last
  // value is too large for 64 bits, so it must be refused rather than wrap round into the range.
  const std::vector<Case> cases = {
      {"", true},    {"1", true},   {"64", true},  {"1000", true}, {"0", false},  {"1001", false},
      {"-1", false}, {"8x", false}, {" 8", false}, {"+8", false},  {"abc", false}, {"99999999999999999999", false},
  };
  unsetenv("QUORREL_HTTP_ADDR");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QUORREL_MYSQL_POOL_SIZE=") + c.value);
    setenv("QUORREL_MYSQL_POOL_SIZE", c.value, 1);
    Harness h;
    const base::Status st = run(h.seams());
    ASSERT_FALSE(st.has_value());
    // Even a good size ends in the listener's error, so reaching the open stage is what shows that
    // it was accepted.
    if (c.ok) {
      EXPECT_EQ(h.calls.front(), "open(mysql)");
    } else {
      // Sizes are checked before anything is opened, so a bad one leaves the list empty.
      EXPECT_TRUE(h.calls.empty());
      EXPECT_EQ(st.error().text(), std::string("invalid QUORREL_MYSQL_POOL_SIZE \"") + c.value +
                                       "\": want a whole number from 1 to 1000");
    }
  }
  unsetenv("QUORREL_MYSQL_POOL_SIZE");
}

TEST(ConfigTest, SizesFollowTheCPUsUnlessSet) {
  struct Case {
    std::size_t cpus;
    std::vector<std::pair<const char*, const char*>> env;
    Sizing want;
    std::string err;
  };
  // Unset, `list_reads` is half the CPUs but at least one: 1 gives 1, 4 gives 2, 64 gives 32.
  // `workers` follows the pool, so a pool of 100 gives 100 workers, while setting 5 workers leaves
  // the pool at 64.
  const Case cases[] = {
      {1, {}, {.io_threads = 1, .pool = 16, .workers = 16, .list_reads = 1}, ""},
      {2, {}, {.io_threads = 2, .pool = 64, .workers = 64, .list_reads = 1}, ""},
      {4, {}, {.io_threads = 4, .pool = 64, .workers = 64, .list_reads = 2}, ""},
      {8, {}, {.io_threads = 8, .pool = 64, .workers = 64, .list_reads = 4}, ""},
      {16, {}, {.io_threads = 16, .pool = 64, .workers = 64, .list_reads = 8}, ""},
      {64, {}, {.io_threads = 64, .pool = 64, .workers = 64, .list_reads = 32}, ""},
      {16,
       {{"QUORREL_IO_THREADS", "3"}, {"QUORREL_MYSQL_POOL_SIZE", "100"}, {"QUORREL_LIST_READS", "1"}},
       {.io_threads = 3, .pool = 100, .workers = 100, .list_reads = 1},
       ""},
      {2, {{"QUORREL_WORKERS", "5"}}, {.io_threads = 2, .pool = 64, .workers = 5, .list_reads = 1}, ""},
      {2, {{"QUORREL_IO_THREADS", "0"}}, {}, "invalid QUORREL_IO_THREADS \"0\": want a whole number from 1 to 1024"},
      {2, {{"QUORREL_IO_THREADS", "1025"}}, {}, "invalid QUORREL_IO_THREADS \"1025\": want a whole number from 1 to 1024"},
      {2, {{"QUORREL_WORKERS", "two"}}, {}, "invalid QUORREL_WORKERS \"two\": want a whole number from 1 to 1000"},
      {2, {{"QUORREL_LIST_READS", "-1"}}, {}, "invalid QUORREL_LIST_READS \"-1\": want a whole number from 1 to 1000"},
  };
  const char* const names[] = {"QUORREL_IO_THREADS", "QUORREL_MYSQL_POOL_SIZE", "QUORREL_WORKERS",
                               "QUORREL_LIST_READS"};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cpus << " CPUs, " << c.env.size() << " set");
    // Clears all four names first, so that no row inherits a setting from the row before.
    for (const char* name : names) unsetenv(name);
    for (const auto& [name, value] : c.env) setenv(name, value, 1);
    // The CPU count is passed in, so the results don't depend on the host.
    const auto got = sizing(c.cpus);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->io_threads, c.want.io_threads);
    EXPECT_EQ(got->pool, c.want.pool);
    EXPECT_EQ(got->workers, c.want.workers);
    EXPECT_EQ(got->list_reads, c.want.list_reads);
  }
  for (const char* name : names) unsetenv(name);
}

TEST(ConfigTest, TimeSliceIsADurationTheKernelAccepts) {
  using std::chrono::microseconds;
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
    bool ok;
  };
  // Zero is accepted although it lies below the 100us minimum, and an empty value gives 500us.
  // 50us and 101ms fall outside the two ends; "fast" is no duration at all.
  const Case cases[] = {
      {"", microseconds(500), true},   {"0", microseconds(0), true},      {"100us", microseconds(100), true},
      {"2ms", microseconds(2000), true}, {"50us", {}, false},             {"101ms", {}, false},
      {"fast", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QUORREL_SCHED_SLICE=") + c.value);
    setenv("QUORREL_SCHED_SLICE", c.value, 1);
    const auto got = timeSlice();
    if (!c.ok) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), std::string("invalid QUORREL_SCHED_SLICE \"") + c.value +
                                        "\": want 0, or a duration from 100us to 100ms");
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(*got, c.want);
  }
  unsetenv("QUORREL_SCHED_SLICE");
}

TEST(RunTest, TrashRetentionZeroCreatesNoTrash) {
  struct Case {
    const char* value;
    bool trash;
    std::string err;
  };
  // Empty means the default retention, which keeps the trash on. "1d" is refused because days are
  // not an accepted unit.
  const std::vector<Case> cases = {
      {"", true, ""},
      {"720h", true, ""},
      {"0", false, ""},
      {"1d", false, "invalid QUORREL_TRASH_RETENTION \"1d\": want a duration such as 20s"},
  };
  unsetenv("QUORREL_HTTP_ADDR");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("QUORREL_TRASH_RETENTION=") + c.value);
    setenv("QUORREL_TRASH_RETENTION", c.value, 1);
    Harness h;
    const base::Status st = run(h.seams());
    ASSERT_FALSE(st.has_value());
    if (!c.err.empty()) {
      EXPECT_EQ(st.error().text(), c.err);
      // The retention is read before the database is opened, so a bad value stops start-up with no
      // stage called.
      EXPECT_TRUE(h.calls.empty());
      continue;
    }
    // Looks for the schema step rather than the making of the trash, so it also shows that the
    // step had the start-up deadline.
    const bool made = std::find(h.calls.begin(), h.calls.end(), "trash schema(deadline)") != h.calls.end();
    EXPECT_EQ(made, c.trash);
    EXPECT_EQ(h.calls.back(), "close");
  }
  unsetenv("QUORREL_TRASH_RETENTION");
}

TEST(RunTest, ServesTheRoutesThroughCORS) {
  setenv("QUORREL_HTTP_ADDR", "", 1);
  Harness h;
  (void)run(h.seams());
  EXPECT_EQ(h.listened_on, ":8080");
  ASSERT_TRUE(h.front);
  http::Request req;
  req.method = "GET";
  req.path = "/api/health";
  http::Response res;
  const http::Route route = h.front(res, req);
  ASSERT_NE(route.handler, nullptr);
  EXPECT_EQ(route.execution, http::Execution::kInline);
  (*route.handler)(res, req);
  EXPECT_EQ(res.body, "{\"status\":\"ok\"}\n");
  // The CORS fields are looked up in what the listener was given for every answer, not in `res`,
  // because `run` passes them through `serving.headers`.
  ASSERT_NE(h.every_answer.Get("Access-Control-Allow-Origin"), nullptr);
  EXPECT_EQ(*h.every_answer.Get("Access-Control-Allow-Origin"), "*");
}

}  // namespace
}  // namespace quorrel::server
