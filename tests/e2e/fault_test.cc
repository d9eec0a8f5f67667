// The service through database faults: an outage under load, writes stalled
// on a lock, a batch whose client goes away while it runs, and a database
// killed in the middle of a batch. Every write that was acknowledged must be
// in the table afterwards, and no batch may be left half done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sql/sql.h"
#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace json = boost::json;
namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;

// Long enough for any answer of a healthy server, short enough that a hung
// request fails the test instead of the test run.
constexpr auto kAnswerBound = 15s;

#define REQUIRE_DB()                                                      \
  if (TestServerDSN().empty()) {                                          \
    GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB"; \
  }

// The test's own view of a database, next to the service's.
class Probe {
 public:
  explicit Probe(const std::string& dsn) {
    auto db = sql::Db::Open(dsn, {.max_open = 2, .max_idle = 2});
    if (db) db_ = std::move(*db);
    // A second view that reads rows not yet committed.
    auto dirty = sql::Db::Open(dsn + "&tx_isolation=%27READ-UNCOMMITTED%27", {.max_open = 1, .max_idle = 1});
    if (dirty) dirty_ = std::move(*dirty);
  }
  ~Probe() {
    if (db_) db_->Close();
    if (dirty_) dirty_->Close();
  }

  // The single integer a query yields, or -1 when it fails.
  int64_t Int(std::string_view query, std::span<const sql::Param> params = {}) {
    int64_t v = -1;
    const sql::Dest dests[] = {&v};
    if (!db_ || !db_->QueryRow(base::Context::Background(), query, params, dests)) return -1;
    return v;
  }

  // What keeps `db` busy, for a failure's message: each session on it that
  // is not sleeping, and each transaction open on it.
  std::string Activity(const std::string& db) {
    std::string out;
    if (!db_) return "no probe";
    const sql::Param params[] = {std::string_view(db)};
    auto rows = db_->Query(base::Context::Background(),
                           "SELECT CONCAT(p.id, ' ', p.command, ' ', p.time_ms, 'ms ', IFNULL(p.state, ''), ' trx:',\n"
                           "\t\tIFNULL(t.trx_state, '-'), ' ', LEFT(IFNULL(p.info, ''), 80))\n"
                           "\tFROM information_schema.processlist p\n"
                           "\tLEFT JOIN information_schema.innodb_trx t ON t.trx_mysql_thread_id = p.id\n"
                           "\tWHERE p.db = ? AND p.id <> CONNECTION_ID()",
                           params);
    if (!rows) return rows.error().text();
    std::string line;
    const sql::Dest dests[] = {&line};
    while (rows->Next()) {
      if (rows->Scan(dests)) out += "\n  " + line;
    }
    return out;
  }

  // The integers of a query's one column; none when it fails, and then
  // `*error`, when given, says why.
  std::vector<int64_t> Ints(std::string_view query, std::string* error = nullptr) {
    std::vector<int64_t> out;
    const auto failed = [&](std::string why) {
      if (error != nullptr) *error = std::move(why);
      return std::vector<int64_t>{};
    };
    if (!db_) return failed("no probe");
    auto rows = db_->Query(base::Context::Background(), query);
    if (!rows) return failed(rows.error().text());
    int64_t v = 0;
    const sql::Dest dests[] = {&v};
    while (rows->Next()) {
      if (auto scanned = rows->Scan(dests); !scanned) return failed(scanned.error().text());
      out.push_back(v);
    }
    if (auto st = rows->Err(); !st) return failed(st.error().text());
    return out;
  }

  // Every todo's title by identifier; nothing when the query fails.
  std::optional<std::map<std::string, std::string>> Titles() {
    if (!db_) return std::nullopt;
    return TitlesByID(*db_);
  }

  // How many todos have an identifier starting with `prefix`.
  int64_t CountPrefix(const std::string& prefix) {
    const std::string pattern = prefix + "%";
    const sql::Param params[] = {std::string_view(pattern)};
    return Int("SELECT COUNT(*) FROM todos WHERE id LIKE ?", params);
  }

  // Whether rows with an identifier starting with `prefix` are going in:
  // written, committed or not. (Polling the server's process list as
  // often instead crashed MariaDB 10.11 once, in its temporary tables.)
  bool RowsGoingIn(const std::string& prefix) {
    if (!dirty_) return false;
    const std::string pattern = prefix + "%";
    const sql::Param params[] = {std::string_view(pattern)};
    int64_t v = 0;
    const sql::Dest dests[] = {&v};
    const auto st = dirty_->QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM todos WHERE id LIKE ?", params,
                                     dests);
    return st.has_value() && v > 0;
  }

  // Statements on database `db` that are running, or transactions open on it.
  int64_t Busy(const std::string& db) {
    const sql::Param params[] = {std::string_view(db), std::string_view(db)};
    return Int(
        "SELECT (SELECT COUNT(*) FROM information_schema.processlist\n"
        "\t\tWHERE db = ? AND command <> 'Sleep' AND id <> CONNECTION_ID())\n"
        "\t+ (SELECT COUNT(*) FROM information_schema.innodb_trx t\n"
        "\t\tJOIN information_schema.processlist p ON p.id = t.trx_mysql_thread_id WHERE p.db = ?)",
        params);
  }

 private:
  std::unique_ptr<sql::Db> db_;
  std::unique_ptr<sql::Db> dirty_;
};

std::string todoBody(const std::string& title) { return R"({"title":")" + title + "\"}"; }

// A batch of todos with the given identifiers, each titled by its identifier.
std::string batchBody(const std::vector<std::string>& ids) {
  std::string out = R"({"todos":[)";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out +=
        R"({"id":")" + ids[i] + R"(","title":")" + ids[i] + R"(","content":"filler text to give the row some weight"})";
  }
  return out + "]}";
}

std::vector<std::string> numberedIDs(const std::string& prefix, int n) {
  std::vector<std::string> ids;
  ids.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ids.push_back(prefix + std::to_string(i));
  return ids;
}

std::string dbDSN(const std::string& server_dsn, const std::string& db) { return DSNFor(server_dsn, db); }

// One MariaDB of the test's own for every test here that stops or kills it.
class FaultTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    delete private_db_;
    private_db_ = nullptr;
  }
  void SetUp() override {
    REQUIRE_DB();  // the private server needs the same tools as the shared one
    if (private_db_ == nullptr) private_db_ = new PrivateMariaDB();
    ASSERT_TRUE(private_db_->ok()) << "the private MariaDB did not start";
    // A test that failed half-way may have left it stopped.
    ASSERT_TRUE(private_db_->Start());
  }
  void TearDown() override {
    if (server_ && server_->process) {
      EXPECT_FALSE(server_->process->WaitExit(0ms).has_value()) << "the server exited";
      EXPECT_EQ(SanitizerReports(*server_->process), std::vector<std::string>{});
    }
  }
  PrivateMariaDB& db() { return *private_db_; }
  void StartService() {
    server_ = StartServerOn(db().ServerDSN(), {}, false);
    ASSERT_TRUE(server_ && server_->process);
  }

  static PrivateMariaDB* private_db_;
  std::unique_ptr<RunningServer> server_;
};
PrivateMariaDB* FaultTest::private_db_ = nullptr;

// What one client thread of the outage test sent and what came back.
struct ClientLog {
  // Per identifier, every PUT in order: the title sent and whether it was
  // acknowledged.
  std::map<std::string, std::vector<std::pair<std::string, bool>>> puts;
  // Titles of todos created by POST, by identifier, when acknowledged; and
  // every title sent by POST.
  std::map<std::string, std::string> posted;
  std::set<std::string> post_titles;
  // Batches: identifiers and whether acknowledged.
  std::vector<std::pair<std::vector<std::string>, bool>> batches;
  // Answers by phase of the outage, and the slowest answer while the
  // database was down.
  std::map<int, std::map<int, int>> statuses;  // phase -> status -> count
  Clock::duration slowest_in_outage{};
};

// Where an answer falls: the phase in which its request began and ended, or
// kAcross when it spanned phases.
enum Phase { kBefore, kStopping, kDown, kStarting, kAfter, kAcross };

TEST_F(FaultTest, DatabaseOutageUnderLoadLosesNoAcknowledgedWrite) {
  StartService();
  const uint16_t port = server_->port;
  constexpr int kClients = 6;
  // Requests a client sends in one phase at most: the phases last a set
  // time, and what the test sends, stores and keeps must not grow with the
  // machine's speed. A client that reaches it waits for the next phase.
  constexpr int kPerPhase = 400;
  std::atomic<int> phase{kBefore};
  std::atomic<bool> stop{false};
  std::vector<ClientLog> logs(kClients);
  std::vector<std::thread> threads;

  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      ClientLog& log = logs[static_cast<std::size_t>(t)];
      HTTPClient c(port, kAnswerBound);
      const std::string me = "c" + std::to_string(t) + "-";
      std::map<int, int> sent;  // phase -> requests begun in it
      for (int k = 0; !stop; ++k) {
        const int at = phase.load();
        if (sent[at] == kPerPhase) {
          std::this_thread::sleep_for(5ms);
          continue;
        }
        ++sent[at];
        const auto started = Clock::now();
        HTTPResponse r;
        switch (k % 5) {
          case 0: {  // overwrite one of a few identifiers again and again
            const std::string id = me + "w" + std::to_string(k % 7);
            const std::string title = id + "-v" + std::to_string(k);
            r = c.Do("PUT", "/api/todos/" + id, todoBody(title));
            log.puts[id].emplace_back(title, r.status == 200);
            break;
          }
          case 1: {
            const std::string title = me + "p" + std::to_string(k);
            log.post_titles.insert(title);
            r = c.Do("POST", "/api/todos", todoBody(title));
            if (r.status == 200) {
              log.posted[std::string(json::parse(r.body).at("id").as_string())] = title;
            }
            break;
          }
          case 2: {
            const auto ids = numberedIDs(me + "b" + std::to_string(k) + "-", 3);
            r = c.Do("PUT", "/api/todos/batch", batchBody(ids));
            log.batches.emplace_back(ids, r.status == 204);
            break;
          }
          case 3:
            r = c.Do("GET", "/api/todos");
            break;
          default:
            r = c.Do("GET", "/api/todos/" + me + "w1");
            break;
        }
        const auto took = Clock::now() - started;
        const int now = phase.load();
        ++log.statuses[at == now ? at : kAcross][r.status];
        if (at == kDown && now == kDown) log.slowest_in_outage = std::max(log.slowest_in_outage, took);
        if (r.status == 500) {
          EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
          EXPECT_FALSE(r.body.empty());
        } else if (r.status != 0) {
          EXPECT_TRUE(r.status == 200 || r.status == 204 || r.status == 404) << r.status << " " << r.body;
        }
      }
    });
  }
  // The health route never needs the database.
  std::atomic<int> health_ok{0}, health_bad{0};
  std::thread health([&] {
    HTTPClient c(port, kAnswerBound);
    while (!stop) {
      const HTTPResponse r = c.Do("GET", "/api/health");
      (r.status == 200 ? health_ok : health_bad)++;
      std::this_thread::sleep_for(20ms);
    }
  });

  std::this_thread::sleep_for(1s);
  phase = kStopping;
  const bool stopped = db().Stop();
  phase = kDown;
  std::this_thread::sleep_for(3s);
  phase = kStarting;
  const bool restarted = db().Start();
  phase = kAfter;
  // Once the database is back, writes succeed again.
  const auto back_by = Clock::now() + 30s;
  HTTPClient probe_client(port, kAnswerBound);
  int recovered = 0;
  while (Clock::now() < back_by) {
    recovered = probe_client.Do("PUT", "/api/todos/after-outage", todoBody("after")).status;
    if (recovered == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : threads) t.join();
  health.join();
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(restarted);
  EXPECT_EQ(recovered, 200);
  EXPECT_EQ(health_bad.load(), 0);
  EXPECT_FALSE(server_->process->WaitExit(0ms).has_value()) << "the server exited";

  // Tally the answers.
  std::map<int, std::map<int, int>> statuses;
  Clock::duration slowest{};
  for (const ClientLog& log : logs) {
    for (const auto& [ph, by_status] : log.statuses) {
      for (const auto& [st, n] : by_status) statuses[ph][st] += n;
    }
    slowest = std::max(slowest, log.slowest_in_outage);
  }
  auto total = [](const std::map<int, int>& m) {
    int n = 0;
    for (const auto& [st, k] : m) n += k;
    return n;
  };
  // While the database was down, everything that needed it failed.
  EXPECT_GT(total(statuses[kDown]), 0);
  for (const auto& [st, n] : statuses[kDown]) EXPECT_EQ(st, 500) << n << " answers " << st << " while down";
  EXPECT_GT(statuses[kBefore][200], 0);
  EXPECT_GT(statuses[kAfter][200], 0);

  // Compare the table with what was acknowledged.
  Probe probe(dbDSN(db().ServerDSN(), server_->db));
  const auto stored = probe.Titles();
  ASSERT_TRUE(stored.has_value());
  int checked = 0, indeterminate_puts = 0, failed_batches_in = 0, failed_batches_out = 0;
  std::set<std::string> known_titles = {"after"};
  for (const ClientLog& log : logs) {
    for (const auto& [id, writes] : log.puts) {
      SCOPED_TRACE(id);
      // The last acknowledged write, and the failed ones after it, which may
      // or may not have taken effect.
      std::set<std::string> allowed;
      bool acked = false;
      for (const auto& [title, ok] : writes) {
        known_titles.insert(title);
        if (ok) {
          allowed = {title};
          acked = true;
        } else {
          allowed.insert(title);
        }
      }
      const auto it = stored->find(id);
      if (acked) {
        ASSERT_NE(it, stored->end()) << "acknowledged write lost";
      }
      if (it != stored->end()) {
        EXPECT_TRUE(allowed.contains(it->second)) << "stored " << it->second;
      }
      if (allowed.size() > 1 || !acked) ++indeterminate_puts;
      ++checked;
    }
    for (const auto& [id, title] : log.posted) {
      const auto it = stored->find(id);
      ASSERT_NE(it, stored->end()) << "acknowledged create lost: " << id;
      EXPECT_EQ(it->second, title);
      ++checked;
    }
    known_titles.insert(log.post_titles.begin(), log.post_titles.end());
    for (const auto& [ids, ok] : log.batches) {
      std::size_t present = 0;
      for (const std::string& id : ids) {
        known_titles.insert(id);
        const auto it = stored->find(id);
        if (it == stored->end()) continue;
        ++present;
        EXPECT_EQ(it->second, id);
      }
      if (ok) {
        EXPECT_EQ(present, ids.size()) << "acknowledged batch incomplete: " << ids[0];
      } else {
        EXPECT_TRUE(present == 0 || present == ids.size()) << "partial batch: " << ids[0];
        (present == 0 ? failed_batches_out : failed_batches_in)++;
      }
      checked += static_cast<int>(ids.size());
    }
  }
  // Nothing in the table that no client sent.
  for (const auto& [id, title] : *stored) EXPECT_TRUE(known_titles.contains(title)) << id << ": " << title;

  std::printf(
      "[ figures  ] outage: answers before %d, while stopping %d, while down %d (all 500; slowest %lld ms), "
      "while starting %d, after %d, across phases %d; health checks %d, all 200; rows in table %zu, writes checked %d "
      "(%d identifiers with failed writes after the last acknowledged one); failed batches wholly in %d, "
      "wholly out %d\n",
      total(statuses[kBefore]), total(statuses[kStopping]), total(statuses[kDown]),
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()),
      total(statuses[kStarting]), total(statuses[kAfter]), total(statuses[kAcross]), health_ok.load(), stored->size(),
      checked, indeterminate_puts, failed_batches_in, failed_batches_out);
}

// Waits until the service has nothing running on `db` for a while, so that
// a batch it was given has either committed or been rolled back. Fails when
// it stays busy. The bound is generous: on a machine busy with other suites
// sharing the database, a large batch's statement and its rollback take
// their time.
void waitQuiet(Probe& probe, const std::string& db) {
  const auto give_up = Clock::now() + 120s;
  auto quiet_since = Clock::now();
  while (Clock::now() < give_up) {
    if (probe.Busy(db) != 0) quiet_since = Clock::now();
    if (Clock::now() - quiet_since > 1s) return;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the database stayed busy:" << probe.Activity(db);
}

// Waits until the rows of a batch whose identifiers start with `prefix` are
// going in; false when `done` came first or nothing ran for 30 s.
bool waitMidBatch(Probe& probe, const std::string& prefix, const std::atomic<bool>& done) {
  const auto give_up = Clock::now() + 30s;
  while (!done && Clock::now() < give_up) {
    if (probe.RowsGoingIn(prefix)) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

TEST_F(FaultTest, BatchIsAllOrNothingWhenTheDatabaseIsKilled) {
  StartService();
  Probe probe(dbDSN(db().ServerDSN(), server_->db));
  constexpr int kTodos = 20000;
  const auto ids = numberedIDs("k-", kTodos);
  std::atomic<bool> done{false};
  HTTPResponse answer;
  std::thread client([&] {
    HTTPClient c(server_->port, 60s);
    answer = c.Do("PUT", "/api/todos/batch", batchBody(ids));
    done = true;
  });
  const bool mid_batch = waitMidBatch(probe, "k-", done);
  const bool killed = db().Kill();
  client.join();
  ASSERT_TRUE(killed);
  ASSERT_TRUE(db().Start());

  const int64_t present = probe.CountPrefix("k-");
  EXPECT_TRUE(present == 0 || present == kTodos) << present << " of " << kTodos;
  if (answer.status == 204) {
    EXPECT_EQ(present, kTodos) << "acknowledged batch lost";
  }
  if (mid_batch) {
    EXPECT_EQ(answer.status, 500) << answer.body;
  }
  // The service carries on with the restarted database.
  HTTPClient c(server_->port, kAnswerBound);
  int status = 0;
  for (int i = 0; i < 300 && status != 200; ++i) {
    status = c.Do("PUT", "/api/todos/after-kill", todoBody("after")).status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
  std::printf("[ figures  ] killed %s: answer %d (%s), %lld of %d todos in the table\n",
              mid_batch ? "mid-batch" : "after the batch", answer.status,
              answer.body.substr(0, std::min<std::size_t>(answer.body.find('\n'), 80)).c_str(),
              static_cast<long long>(present), kTodos);
}

// A client that sends a large batch and goes away: the batch is rolled back,
// or, when it had committed before the server noticed, wholly present.
TEST(InterruptedBatchTest, ClientGoneLeavesTheBatchWhollyInOrOut) {
  REQUIRE_DB();
  auto server = StartServer();
  ASSERT_TRUE(server && server->process);
  Probe probe(server->dsn);
  constexpr int kTodos = 20000;
  struct Case {
    const char* name;
    bool wait_for_rows;  // close once the statements run, not at once
  };
  for (const Case& c : {Case{"closed right after sending", false}, Case{"closed while the rows go in", true}}) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::string(c.wait_for_rows ? "mid" : "sent") + "-";
    const std::string body = batchBody(numberedIDs(prefix, kTodos));
    HTTPClient client(server->port, kAnswerBound);
    ASSERT_TRUE(client.Send("PUT /api/todos/batch HTTP/1.1\r\nHost: x\r\n" + CredentialsLine() +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    const std::atomic<bool> never{false};
    const bool mid = c.wait_for_rows && waitMidBatch(probe, prefix, never);
    client.Close();
    waitQuiet(probe, server->db);
    const int64_t present = probe.CountPrefix(prefix);
    EXPECT_TRUE(present == 0 || present == kTodos) << present << " of " << kTodos;
    if (c.wait_for_rows) {
      EXPECT_TRUE(mid) << "the batch never ran";
    }
    std::printf("[ figures  ] batch of %d, %s%s: %s\n", kTodos, c.name,
                c.wait_for_rows && !mid ? " (not seen running)" : "",
                present == 0 ? "rolled back, none present" : "committed first, all present");
  }
  EXPECT_EQ(Request(server->port, "GET", "/api/health").status, 200);
  EXPECT_EQ(SanitizerReports(*server->process), std::vector<std::string>{});
}

// A server with three workers and connections for writes and one kept for
// reads, a todo, and a lock that another session holds on its row, so that
// every write of it stalls.
class StalledWritesTest : public ::testing::Test {
 protected:
  static constexpr const char* kID = "202501010000000001";

  void SetUp() override {
    REQUIRE_DB();
    // The access log tells, when a test fails, which requests ran and how
    // they ended.
    server_ = StartServer({{"QUORREL_MYSQL_POOL_SIZE", "4"}, {"QUORREL_ACCESS_LOG", "1"}});
    ASSERT_TRUE(server_ && server_->process);
    ASSERT_EQ(Request(server_->port, "PUT", path(), R"({"title":"before"})").status, 200);
    auto locker = sql::Db::Open(server_->dsn, {.max_open = 1, .max_idle = 1});
    ASSERT_TRUE(locker.has_value());
    locker_ = std::move(*locker);
    auto lock = locker_->Begin(bg_);
    ASSERT_TRUE(lock.has_value()) << lock.error().text();
    lock_.emplace(std::move(*lock));
    const sql::Param key[] = {std::string_view(kID)};
    ASSERT_TRUE(lock_->Exec(bg_, "SELECT id FROM todos WHERE id = ? FOR UPDATE", key).has_value());
    probe_.emplace(server_->dsn);
  }
  void TearDown() override {
    if (lock_) (void)lock_->Commit(bg_);
    lock_.reset();
    if (locker_) locker_->Close();
    if (server_ && server_->process) {
      EXPECT_EQ(SanitizerReports(*server_->process), std::vector<std::string>{});
    }
  }

  static std::string path() { return std::string("/api/todos/") + kID; }
  // A client that has sent a write of the locked todo.
  std::unique_ptr<HTTPClient> stalledWriter(const std::string& title) {
    const std::string body = R"({"title":")" + title + "\"}";
    auto writer = std::make_unique<HTTPClient>(server_->port, kAnswerBound);
    EXPECT_TRUE(writer->Send("PUT " + path() + " HTTP/1.1\r\nHost: x\r\n" + CredentialsLine() +
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return writer;
  }
  // The server's sessions whose write of a todo waits on the lock. A
  // session counts while it executes the write, which in these tests only
  // ends when the lock goes (or the session is killed); not while it
  // prepares the statement, a moment that the text of the statement alone
  // does not tell apart. A session whose write has just ended may still
  // show it for a moment, while a busy database gets to mark it idle.
  std::set<int64_t> lockWaits() {
    last_look_.clear();
    const auto ids = probe_->Ints(
        "SELECT ID FROM information_schema.PROCESSLIST\n"
        "\tWHERE DB = DATABASE() AND COMMAND = 'Execute' AND INFO LIKE 'INSERT INTO todos%'",
        &last_look_);
    for (const int64_t id : ids) last_look_ += std::to_string(id) + " ";
    return {ids.begin(), ids.end()};
  }
  // The sessions that wait on the lock when nothing is being written: those
  // seen waiting twice, a while apart, so that a write just ended, whose
  // session the pool may lend to the next writer, does not count.
  std::set<int64_t> settledLockWaits() {
    const std::set<int64_t> first = lockWaits();
    std::this_thread::sleep_for(200ms);
    std::set<int64_t> both;
    for (const int64_t id : lockWaits()) {
      if (first.contains(id)) both.insert(id);
    }
    return both;
  }
  // The sessions waiting on the lock that `known` does not hold, once there
  // are `want` of them (or after 10 s).
  std::set<int64_t> newLockWaits(const std::set<int64_t>& known, std::size_t want) {
    std::set<int64_t> fresh;
    for (const auto deadline = Clock::now() + 10s;; std::this_thread::sleep_for(10ms)) {
      fresh.clear();
      for (const int64_t id : lockWaits()) {
        if (!known.contains(id)) fresh.insert(id);
      }
      if (fresh.size() >= want || Clock::now() >= deadline) return fresh;
    }
  }

  const base::Context bg_ = base::Context::Background();
  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<sql::Db> locker_;
  std::optional<sql::Tx> lock_;
  std::optional<Probe> probe_;
  std::string last_look_;  // what lockWaits found last: the sessions, or why it failed
};

// Writes stalled on the lock take at most the workers and connections not
// kept for reads, so reads are still answered; once the lock goes, every
// write goes through.
TEST_F(StalledWritesTest, ReadsAreAnsweredWhileEveryWriteWaitsOnALock) {
  constexpr int kWriters = 8;
  std::vector<std::unique_ptr<HTTPClient>> writers;
  for (int i = 0; i < kWriters; ++i) writers.push_back(stalledWriter("writer " + std::to_string(i)));
  ASSERT_EQ(newLockWaits({}, 3).size(), 3u);

  for (int i = 0; i < 3; ++i) {
    HTTPClient reader(server_->port, kAnswerBound);
    const HTTPResponse one = reader.Do("GET", path());
    EXPECT_EQ(one.status, 200);
    EXPECT_NE(one.body.find("\"before\""), std::string::npos) << one.body;
    EXPECT_EQ(reader.Do("GET", "/api/todos").status, 200);
  }
  EXPECT_EQ(lockWaits().size(), 3u);  // the other writes wait for a worker, not on the database

  ASSERT_TRUE(lock_->Commit(bg_).has_value());
  lock_.reset();
  for (auto& w : writers) {
    const std::optional<HTTPResponse> answer = w->Read();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << answer->body;
  }
}

// Clients that leave while their writes wait on the lock, however they
// close, are noticed: their statements are given up and their workers serve
// writes of other todos, the lock still held. (The database itself may go
// on waiting in the abandoned sessions.)
TEST_F(StalledWritesTest, WritersThatLeaveGiveBackTheirWorkers) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "closed by a reset" : "closed");
    // Sessions that earlier writers left behind may still wait.
    const std::set<int64_t> abandoned = settledLockWaits();
    std::vector<std::unique_ptr<HTTPClient>> writers;
    for (int i = 0; i < 3; ++i) writers.push_back(stalledWriter("left"));
    if (newLockWaits(abandoned, 3).size() < 3) {
      // What the writers that never waited on the lock got instead, once it goes.
      const std::string sessions = probe_->Activity(server_->db);
      ASSERT_TRUE(lock_->Commit(bg_).has_value());
      lock_.reset();
      std::string answers;
      for (auto& w : writers) {
        const std::optional<HTTPResponse> answer = w->Read();
        answers += answer ? "\n  " + std::to_string(answer->status) + " " + answer->body : "\n  no answer";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the access log's last lines
      std::string log;
      for (const std::string& line : server_->process->Lines()) log += "\n  " + line;
      std::string before;
      for (const int64_t id : abandoned) before += std::to_string(id) + " ";
      FAIL() << "fewer than 3 writes wait on the lock (waiting before: " << before
             << "; the last look found: " << last_look_ << "); sessions:" << sessions
             << "\nanswers once it went:" << answers << "\nserver log:" << log;
    }
    for (auto& w : writers) w->Close(reset);
    HTTPClient other(server_->port, kAnswerBound);
    EXPECT_EQ(other.Do("PUT", std::string("/api/todos/other-") + (reset ? "reset" : "closed"), todoBody("t")).status,
              200);
  }
}

}  // namespace
}  // namespace quorrel::e2e
