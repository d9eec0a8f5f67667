// The service scaled out: instances behind a load balancer on a three-node
// Galera cluster behind HAProxy, all started by scripts/cluster on loopback.
// Under load, through the loss of a node and of every node at once: every
// acknowledged write is stored and none is overwritten by another instance,
// the nodes end identical, and reads go on while a node is lost.
//
// The cluster starts once for the whole program (about a minute) and the
// tests run in order; the power cut comes last.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sql/sql.h"
#include "tests/e2e/event_stream.h"
#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace json = boost::json;
namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;

constexpr auto kAnswerBound = 30s;

int64_t millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

std::string password() {
  const char* p = std::getenv("QUORREL_DB_PASSWORD");
  return p != nullptr && *p != '\0' ? p : "908172";
}

// The cluster of scripts/cluster in a state folder on tmpfs, destroyed with
// this object; the script also destroys it when this process dies.
class Cluster {
 public:
  Cluster()
      : script_(std::string(QUORREL_SOURCE_DIR) + "/scripts/cluster"),
        dir_("/dev/shm/quorrel-cluster-test-" + std::to_string(::getpid())),
        log_("/tmp/quorrel-cluster-test-" + std::to_string(::getpid()) + ".log") {}
  ~Cluster() {
    (void)Run("destroy");
    if (::testing::UnitTest::GetInstance()->failed_test_count() == 0) std::filesystem::remove(log_);
  }

  // Runs `scripts/cluster ARGS`; its output goes to the log, whose end is
  // printed when it fails.
  bool Run(const std::string& args) {
    const std::string cmd = "QUORREL_CLUSTER_DIR=" + dir_ + " QUORREL_SERVER_BINARY=" + ServerBinary() +
                            " QUORREL_CLUSTER_OWNER=" + std::to_string(::getpid()) + " " + script_ + " " + args +
                            " >>" + log_ + " 2>&1";
    if (std::system(cmd.c_str()) == 0) return true;
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string tail;
    for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
    ADD_FAILURE() << "scripts/cluster " << args << " failed:\n" << tail;
    return false;
  }

  bool Start() {
    if (!Run("start")) return false;
    std::ifstream in(dir_ + "/ports.env");
    for (std::string l; std::getline(in, l);) {
      const auto eq = l.find('=');
      if (eq != std::string::npos) ports_[l.substr(0, eq)] = static_cast<uint16_t>(std::stoi(l.substr(eq + 1)));
    }
    return Port("HTTP_PORT") != 0;
  }

  uint16_t Port(const std::string& name) const {
    const auto it = ports_.find(name);
    return it == ports_.end() ? 0 : it->second;
  }
  uint16_t Instance(int i) const { return Port("INSTANCE" + std::to_string(i) + "_PORT"); }
  // The service's database on node `n` directly, or through HAProxy (n = 0),
  // with extra data-source name options.
  std::string DSN(int n, const std::string& params = "") const {
    const uint16_t port = n == 0 ? Port("DB_PORT") : Port("NODE" + std::to_string(n) + "_PORT");
    return "root:" + password() + "@tcp(127.0.0.1:" + std::to_string(port) + ")/quorrel?parseTime=true" +
           (params.empty() ? "" : "&" + params);
  }
  std::string NodeLog(int n) const { return dir_ + "/node" + std::to_string(n) + "/error.log"; }

 private:
  std::string script_, dir_, log_;
  std::map<std::string, uint16_t> ports_;
};

// A connection of the test's own to one node or to HAProxy.
class Probe {
 public:
  explicit Probe(const std::string& dsn) {
    auto db = sql::Db::Open(dsn, {.max_open = 1, .max_idle = 1});
    if (db) db_ = std::move(*db);
  }
  ~Probe() {
    if (db_) db_->Close();
  }
  // Every todo's title by identifier; nothing when the query fails.
  std::optional<std::map<std::string, std::string>> Titles() {
    return TitlesByID(*db_);
  }
  // "rows checksum" of the table, or "" when the queries fail.
  std::string Fingerprint() {
    int64_t count = -1;
    const sql::Dest count_dest[] = {&count};
    if (!db_->QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM todos", {}, count_dest)) return "";
    auto rows = db_->Query(base::Context::Background(), "CHECKSUM TABLE todos");
    if (!rows || !rows->Next()) return "";
    std::string table, checksum;
    const sql::Dest dests[] = {&table, &checksum};
    if (!rows->Scan(dests)) return "";
    return std::to_string(count) + " rows, checksum " + checksum;
  }
  // A numeric global status variable, or -1.
  int64_t Status(const std::string& name) {
    auto rows = db_->Query(base::Context::Background(), "SHOW GLOBAL STATUS LIKE '" + name + "'");
    if (!rows || !rows->Next()) return -1;
    std::string n, v;
    const sql::Dest dests[] = {&n, &v};
    if (!rows->Scan(dests)) return -1;
    return std::stoll(v);
  }

 private:
  std::unique_ptr<sql::Db> db_;
};

std::string todoBody(const std::string& title) { return R"({"title":")" + title + "\"}"; }

// A batch of todos titled `titles`; with identifiers equal to the titles when
// `with_ids`.
std::string batchBody(const std::vector<std::string>& titles, bool with_ids) {
  std::string out = R"({"todos":[)";
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) out += ',';
    out += "{";
    if (with_ids) out += R"("id":")" + titles[i] + "\",";
    out += R"("title":")" + titles[i] + R"(","content":"filler text to give the row some weight"})";
  }
  return out + "]}";
}

std::vector<std::string> numbered(const std::string& prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

std::string idOf(const HTTPResponse& r) {
  if (r.status != 200) return "";
  boost::system::error_code ec;
  const json::value v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("id")) return "";
  return std::string(v.at("id").as_string());
}

constexpr std::size_t kFailuresKept = 8;

// What clients sent and what they were told, merged from every client.
struct Ledger {
  // Per identifier, every PUT in order: the title and whether acknowledged.
  std::map<std::string, std::vector<std::pair<std::string, bool>>> puts;
  std::map<std::string, std::string> posted;  // acknowledged creates: id -> title
  std::set<std::string> minted_titles;        // todos of acknowledged batches without ids
  std::vector<std::pair<std::vector<std::string>, bool>> id_batches;
  std::set<std::string> sent_titles;  // every title sent
  std::vector<Clock::time_point> reads_ok;
  std::vector<Clock::time_point> reads_failed;  // the first few, to tell when reads failed
  int requests = 0, failed_reads = 0, failed_id_writes = 0, failed_other = 0;
  std::map<int, int> statuses;
  std::vector<std::string> failures;  // the first few failed answers: method, status and body
  Clock::duration slowest{};
  int slow = 0;  // answers that took 200 ms or more

  void Merge(const Ledger& o) {
    for (const auto& [id, w] : o.puts) puts[id].insert(puts[id].end(), w.begin(), w.end());
    posted.insert(o.posted.begin(), o.posted.end());
    minted_titles.insert(o.minted_titles.begin(), o.minted_titles.end());
    id_batches.insert(id_batches.end(), o.id_batches.begin(), o.id_batches.end());
    sent_titles.insert(o.sent_titles.begin(), o.sent_titles.end());
    reads_ok.insert(reads_ok.end(), o.reads_ok.begin(), o.reads_ok.end());
    for (const Clock::time_point t : o.reads_failed) {
      if (reads_failed.size() < kFailuresKept) reads_failed.push_back(t);
    }
    requests += o.requests;
    failed_reads += o.failed_reads;
    failed_id_writes += o.failed_id_writes;
    failed_other += o.failed_other;
    for (const auto& [s, n] : o.statuses) statuses[s] += n;
    for (const std::string& f : o.failures) {
      if (failures.size() < kFailuresKept) failures.push_back(f);
    }
    slowest = std::max(slowest, o.slowest);
    slow += o.slow;
  }

  void NoteFailure(const char* what, const HTTPResponse& r) {
    if (failures.size() >= kFailuresKept) return;
    std::string body = r.body.substr(0, 200);
    while (!body.empty() && body.back() == '\n') body.pop_back();
    failures.push_back(std::string(what) + " " + std::to_string(r.status) + " " + body);
  }

  // Acknowledged writes that the table does not hold as acknowledged: a
  // create missing or holding another title, a batch member missing, an
  // identifier whose stored title is neither its last acknowledged one nor
  // one sent after it.
  int Lost(const std::map<std::string, std::string>& stored, std::vector<std::string>& examples) const {
    int lost = 0;
    auto note = [&](const std::string& what) {
      ++lost;
      if (examples.size() < 5) examples.push_back(what);
    };
    for (const auto& [id, title] : posted) {
      const auto it = stored.find(id);
      if (it == stored.end() || it->second != title) {
        note("create " + id + " (" + title + ") now " + (it == stored.end() ? "missing" : it->second));
      }
    }
    if (!minted_titles.empty()) {
      std::set<std::string> titles;
      for (const auto& [id, title] : stored) titles.insert(title);
      for (const std::string& t : minted_titles) {
        if (!titles.contains(t)) note("batch member " + t);
      }
    }
    for (const auto& [id, writes] : puts) {
      std::set<std::string> allowed;
      bool acked = false;
      for (const auto& [title, ok] : writes) {
        if (ok) allowed.clear();
        allowed.insert(title);
        acked = acked || ok;
      }
      const auto it = stored.find(id);
      if (acked && (it == stored.end() || !allowed.contains(it->second))) note("put " + id);
    }
    for (const auto& [ids, ok] : id_batches) {
      if (!ok) continue;
      for (const std::string& id : ids) {
        if (!stored.contains(id)) note("batch member " + id);
      }
    }
    return lost;
  }

  // The longest time between two successful reads from `from` to `to`.
  Clock::duration LongestReadGap(Clock::time_point from, Clock::time_point to) const {
    std::vector<Clock::time_point> t = reads_ok;
    t.push_back(from);
    t.push_back(to);
    std::sort(t.begin(), t.end());
    Clock::duration gap{};
    for (std::size_t i = 1; i < t.size(); ++i) {
      if (t[i] < from || t[i - 1] > to) continue;
      gap = std::max(gap, t[i] - t[i - 1]);
    }
    return gap;
  }
};

// The acknowledged writes of `ledger` that the database at `dsn` does not
// hold (see Ledger::Lost), or -1 when its table can't be read.
int lostWrites(const Ledger& ledger, const std::string& dsn, std::vector<std::string>& examples) {
  Probe probe(dsn);
  const auto stored = probe.Titles();
  return stored ? ledger.Lost(*stored, examples) : -1;
}

// The kinds of request a load client sends.
enum class Kind {
  kCreate,         // POST without an identifier
  kMintedBatch,    // batch of todos without identifiers
  kPut,            // PUT by identifier, again and again on a few identifiers
  kIdBatch,        // batch of todos with identifiers
  kRead,           // GET of one existing todo
};

const char* kindName(Kind k) {
  switch (k) {
    case Kind::kCreate: return "create";
    case Kind::kMintedBatch: return "minted batch";
    case Kind::kPut: return "put";
    case Kind::kIdBatch: return "batch with ids";
    case Kind::kRead: return "read";
  }
  return "?";
}

// The failed answers a ledger kept, one per line, for a failure message.
std::string failuresText(const Ledger& l) {
  std::string out;
  for (const std::string& f : l.failures) out += "\n  " + f;
  return out;
}

// Clients, each sending one kind of request to one port as fast as answers
// come, until stopped or until each has sent `max_requests`.
class Load {
 public:
  struct Client {
    Kind kind;
    uint16_t port;
  };
  Load(std::vector<Client> clients, int max_requests, const std::string& read_id = "")
      : logs_(clients.size()) {
    for (std::size_t c = 0; c < clients.size(); ++c) {
      threads_.emplace_back([this, c, client = clients[c], max_requests, read_id] {
        run(c, client, max_requests, read_id);
      });
    }
  }
  ~Load() { Stop(); }

  // Stops the clients and merges what they saw.
  Ledger Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    Ledger all;
    for (const Ledger& l : logs_) all.Merge(l);
    return all;
  }
  int Done() const { return done_.load(); }

 private:
  void run(std::size_t c, Client client, int max_requests, const std::string& read_id) {
    Ledger& log = logs_[c];
    HTTPClient http(client.port, kAnswerBound);
    // Identifiers and titles of this client alone.
    const std::string me =
        "l" + std::to_string(serial_) + "c" + std::to_string(c) + "-" + std::to_string(::getpid() % 1000) + "-";
    for (int k = 0; !stop_ && k < max_requests; ++k, ++done_) {
      HTTPResponse r;
      const auto started = Clock::now();
      switch (client.kind) {
        case Kind::kCreate: {
          const std::string title = me + "p" + std::to_string(k);
          log.sent_titles.insert(title);
          r = http.Do("POST", "/api/todos", todoBody(title));
          if (const std::string id = idOf(r); !id.empty()) log.posted[id] = title;
          break;
        }
        case Kind::kMintedBatch: {
          const auto titles = numbered(me + "m" + std::to_string(k) + "-", 50);
          log.sent_titles.insert(titles.begin(), titles.end());
          r = http.Do("PUT", "/api/todos/batch", batchBody(titles, false));
          if (r.status == 204) log.minted_titles.insert(titles.begin(), titles.end());
          break;
        }
        case Kind::kPut: {
          const std::string id = me + "w" + std::to_string(k % 7);
          const std::string title = id + "-v" + std::to_string(k);
          log.sent_titles.insert(title);
          r = http.Do("PUT", "/api/todos/" + id, todoBody(title));
          log.puts[id].emplace_back(title, r.status == 200);
          if (r.status != 200) ++log.failed_id_writes;
          break;
        }
        case Kind::kIdBatch: {
          const auto ids = numbered(me + "b" + std::to_string(k) + "-", 3);
          log.sent_titles.insert(ids.begin(), ids.end());
          r = http.Do("PUT", "/api/todos/batch", batchBody(ids, true));
          log.id_batches.emplace_back(ids, r.status == 204);
          if (r.status != 204) ++log.failed_id_writes;
          break;
        }
        case Kind::kRead:
          r = http.Do("GET", "/api/todos/" + read_id);
          if (r.status == 200) {
            log.reads_ok.push_back(Clock::now());
          } else {
            ++log.failed_reads;
            if (log.reads_failed.size() < kFailuresKept) log.reads_failed.push_back(Clock::now());
          }
          break;
      }
      const auto took = Clock::now() - started;
      log.slowest = std::max(log.slowest, took);
      if (took >= 200ms) ++log.slow;
      ++log.requests;
      ++log.statuses[r.status];
      if (r.status != 200 && r.status != 204 && client.kind != Kind::kRead && client.kind != Kind::kPut &&
          client.kind != Kind::kIdBatch) {
        ++log.failed_other;
      }
      if (r.status >= 400 || r.status == 0) log.NoteFailure(kindName(client.kind), r);
      if (r.status == 0) std::this_thread::sleep_for(50ms);  // nothing listens: don't spin
    }
  }

  static inline std::atomic<int> loads_{0};
  const int serial_ = loads_++;
  std::vector<Ledger> logs_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<int> done_{0};
};

std::string statusesText(const std::map<int, int>& statuses) {
  std::string out;
  for (const auto& [s, n] : statuses) out += (out.empty() ? "" : ", ") + std::to_string(n) + "x" + std::to_string(s);
  return out;
}

// Waits until every node holds the same table; the fingerprints last seen.
std::vector<std::string> waitIdentical(const Cluster& cluster) {
  std::vector<std::string> prints;
  const auto give_up = Clock::now() + 60s;
  while (Clock::now() < give_up) {
    prints.clear();
    for (int n = 1; n <= 3; ++n) {
      // wsrep_sync_wait: the node answers once it has applied what the
      // cluster committed before the query.
      Probe p(cluster.DSN(n, "wsrep_sync_wait=1"));
      prints.push_back(p.Fingerprint());
    }
    if (!prints[0].empty() && prints[0] == prints[1] && prints[1] == prints[2]) break;
    std::this_thread::sleep_for(200ms);
  }
  return prints;
}

// Whether a line containing `text` is in `path` after its last line
// containing `after`.
bool logHasAfter(const std::string& path, const std::string& after, const std::string& text) {
  std::ifstream in(path);
  bool seen = false, found = false;
  for (std::string l; std::getline(in, l);) {
    if (l.find(after) != std::string::npos) {
      seen = true;
      found = false;
    } else if (seen && l.find(text) != std::string::npos) {
      found = true;
    }
  }
  return found;
}

// Creates without identifiers from two instances of the service on one
// database, as fast as they are answered: every acknowledged todo must be
// stored with its own title.
void expectNoOverwrites(uint16_t a, uint16_t b, const std::string& probe_dsn, const char* where) {
  using K = Kind;
  Load load({{K::kCreate, a}, {K::kCreate, a}, {K::kCreate, b}, {K::kCreate, b}, {K::kMintedBatch, a},
             {K::kMintedBatch, b}},
            3000);
  const auto until = Clock::now() + 6s;
  while (Clock::now() < until) std::this_thread::sleep_for(50ms);
  const Ledger ledger = load.Stop();
  std::vector<std::string> examples;
  const int lost = lostWrites(ledger, probe_dsn, examples);
  const std::size_t acked = ledger.posted.size() + ledger.minted_titles.size();
  std::printf("[ figures  ] %s: %zu acknowledged creates (%zu single, %zu in batches), %d overwritten or lost; "
              "answers %s\n",
              where, acked, ledger.posted.size(), ledger.minted_titles.size(), lost,
              statusesText(ledger.statuses).c_str());
  EXPECT_GT(ledger.posted.size(), 0u);
  EXPECT_GT(ledger.minted_titles.size(), 0u);
  EXPECT_EQ(lost, 0) << "e.g. " << (examples.empty() ? "" : examples[0]);
}

// Two instances of the service on one plain MariaDB: the same as on the
// cluster, without one.
TEST(PlainMariaDBTest, TwoInstancesCreatingWithoutIdentifiersOverwriteNothing) {
  const std::string server = TestServerDSN();
  if (server.empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  auto a = StartServer();
  ASSERT_TRUE(a && a->process);
  auto b = StartServerOn(server, {{"QUORREL_MYSQL_DSN", a->dsn}}, true);  // drops only its own, unused database
  ASSERT_TRUE(b && b->process);
  expectNoOverwrites(a->port, b->port, a->dsn, "two instances, one MariaDB");
}

class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::filesystem::exists("/usr/lib/galera/libgalera_smm.so") || std::system("command -v haproxy >/dev/null") ||
        std::system("command -v mariabackup >/dev/null")) {
      return;  // each test skips
    }
    cluster_ = new Cluster();
    const auto started = Clock::now();
    if (!cluster_->Start()) {
      delete cluster_;
      cluster_ = nullptr;
      return;
    }
    std::printf("[ figures  ] cluster started in %lld ms\n", static_cast<long long>(millis(Clock::now() - started)));
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  void SetUp() override {
    if (!std::filesystem::exists("/usr/lib/galera/libgalera_smm.so")) GTEST_SKIP() << "galera-4 is not installed";
    ASSERT_NE(cluster_, nullptr) << "the cluster did not start";
  }
  Cluster& cluster() { return *cluster_; }
  static Cluster* cluster_;
};
Cluster* ClusterTest::cluster_ = nullptr;

TEST_F(ClusterTest, TwoInstancesCreatingWithoutIdentifiersOverwriteNothing) {
  expectNoOverwrites(cluster().Instance(1), cluster().Instance(2), cluster().DSN(1, "wsrep_sync_wait=1"),
                     "two instances, three-node cluster");
}

// Rows of the trash as node `dsn` holds them; -1 when unreadable.
int64_t trashRows(const std::string& dsn) {
  auto db = sql::Db::Open(dsn);
  if (!db) return -1;
  int64_t n = -1;
  const sql::Dest dests[] = {&n};
  if (!(*db)->QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM todo_trash", {}, dests)) return -1;
  return n;
}

// Two instances of their own, each on another node, with a short retention:
// a todo deleted through one is restored through the other, two deletions of
// one todo racing on two nodes delete it once, and both purge the same old
// entries at once (conflicting on the cluster) until none is left.
TEST_F(ClusterTest, TrashSharedByInstancesOnTwoNodes) {
  std::vector<std::unique_ptr<ServerProcess>> servers;
  std::vector<uint16_t> ports;
  for (int node = 1; node <= 2; ++node) {
    ports.push_back(FreePort());
    servers.push_back(std::make_unique<ServerProcess>(std::map<std::string, std::string>{
        {"QUORREL_MYSQL_DSN", cluster().DSN(node, "wsrep_sync_wait=1")},
        {"QUORREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(ports.back())},
        {"QUORREL_TRASH_RETENTION", "2s"},
        {"QUORREL_STATIC_DIR", ""}}));
    ASSERT_TRUE(servers.back()->WaitForLog("Server started on "));
    ASSERT_TRUE(WaitListening(ports.back()));
  }
  HTTPClient a(ports[0]), b(ports[1]);
  ASSERT_EQ(a.Do("PUT", "/api/todos/trash-shared", R"({"title":"shared","content":"kept"})").status, 200);
  const std::string before = a.Do("GET", "/api/todos/trash-shared").body;
  ASSERT_EQ(a.Do("DELETE", "/api/todos/trash-shared").status, 204);
  const HTTPResponse restored = b.Do("POST", "/api/trash/restore", R"({"ids":["trash-shared"]})");
  ASSERT_EQ(restored.status, 200);
  EXPECT_NE(restored.body.find(R"("restored":[{"id":"trash-shared")"), std::string::npos) << restored.body;
  EXPECT_EQ(a.Do("GET", "/api/todos/trash-shared").body, before);

  constexpr int kRaces = 10;
  int deleted = 0, gone = 0;
  for (int i = 0; i < kRaces; ++i) {
    const std::string path = "/api/todos/trash-race" + std::to_string(i);
    ASSERT_EQ(a.Do("PUT", path, R"({"title":"race"})").status, 200);
    int status[2] = {0, 0};
    {
      std::jthread ta([&] { status[0] = Request(ports[0], "DELETE", path).status; });
      std::jthread tb([&] { status[1] = Request(ports[1], "DELETE", path).status; });
    }
    for (int st : status) {
      deleted += st == 204;
      gone += st == 404;
    }
  }
  std::printf("[ figures  ] %d racing pairs of deletions on two nodes: %d answered 204, %d answered 404\n", kRaces,
              deleted, gone);
  EXPECT_EQ(deleted, kRaces);
  EXPECT_EQ(gone, kRaces);

  ExecSQL(cluster().DSN(3),
          "INSERT INTO todo_trash (id, title, content, created_at, updated_at, deleted_at) "
          "SELECT CONCAT('trash-old', seq), 'old', '', NOW(), NOW(), '2001-01-01' FROM seq_1_to_5000");
  EXPECT_TRUE(Eventually([&] { return trashRows(cluster().DSN(1, "wsrep_sync_wait=1")) == 0; }, 60s, 250ms))
      << trashRows(cluster().DSN(1));
  for (int node = 1; node <= 3; ++node) EXPECT_EQ(trashRows(cluster().DSN(node, "wsrep_sync_wait=1")), 0) << node;
  EXPECT_EQ(a.Do("GET", "/api/health").status, 200);
  EXPECT_EQ(b.Do("GET", "/api/health").status, 200);
}

// The share of writes through one instance that a read through another
// misses at once; and the read rate of one instance.
struct ReadAfterWrite {
  int tries = 0, stale = 0;
};
ReadAfterWrite readAfterWrite(uint16_t writer, uint16_t reader, const std::string& prefix, int tries) {
  ReadAfterWrite out;
  HTTPClient w(writer, kAnswerBound), r(reader, kAnswerBound);
  for (int i = 0; i < tries; ++i) {
    const std::string id = prefix + std::to_string(i);
    if (w.Do("PUT", "/api/todos/" + id, todoBody(id)).status != 200) continue;
    ++out.tries;
    const HTTPResponse got = r.Do("GET", "/api/todos/" + id);
    if (got.status != 200) ++out.stale;
  }
  return out;
}

double readRate(uint16_t port, const std::string& id) {
  Load load({{Kind::kRead, port}, {Kind::kRead, port}, {Kind::kRead, port}, {Kind::kRead, port}}, 1000000, id);
  const auto from = Clock::now();
  std::this_thread::sleep_for(2s);
  const Ledger l = load.Stop();
  return static_cast<double>(l.reads_ok.size()) / (static_cast<double>(millis(Clock::now() - from)) / 1000.0);
}

TEST_F(ClusterTest, SyncWaitReadsYourWritesAcrossInstances) {
  // Two more instances whose sessions wait for the cluster before reading.
  std::vector<std::unique_ptr<ServerProcess>> synced;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 2; ++i) {
    ports.push_back(FreePort());
    synced.push_back(std::make_unique<ServerProcess>(std::map<std::string, std::string>{
        {"QUORREL_MYSQL_DSN", cluster().DSN(0, "wsrep_sync_wait=1")},
        {"QUORREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(ports.back())},
        {"QUORREL_STATIC_DIR", ""}}));
    ASSERT_TRUE(synced.back()->WaitForLog("Server started on "));
    ASSERT_TRUE(WaitListening(ports.back()));
  }
  // Other writes keep the nodes busy applying.
  Load background({{Kind::kIdBatch, cluster().Port("HTTP_PORT")}, {Kind::kPut, cluster().Port("HTTP_PORT")}}, 100000);
  const ReadAfterWrite without = readAfterWrite(cluster().Instance(1), cluster().Instance(2), "rw0-", 300);
  const ReadAfterWrite with = readAfterWrite(ports[0], ports[1], "rw1-", 300);
  // Under the same writes, alternated, so that the machine's other work
  // weighs on both alike.
  double rate_without = 0, rate_with = 0;
  for (int round = 0; round < 2; ++round) {
    rate_without += readRate(cluster().Instance(2), "rw0-1") / 2;
    rate_with += readRate(ports[1], "rw1-1") / 2;
  }
  (void)background.Stop();
  std::printf("[ figures  ] read at once through another instance: stale %d of %d with wsrep_sync_wait=0, "
              "%d of %d with wsrep_sync_wait=1; under writes, reads of one todo by 4 clients: %.0f/s without, %.0f/s with\n",
              without.stale, without.tries, with.stale, with.tries, rate_without, rate_with);
  EXPECT_GE(with.tries, 250);
  EXPECT_EQ(with.stale, 0);
}

// The list's stream across nodes: an instance on node 2 streams what an
// instance on node 1 writes, from the write's answer to its event well
// within a second.
TEST_F(ClusterTest, AWriteThroughOneNodeReachesTheStreamsOfAnInstanceOnAnother) {
  std::vector<std::unique_ptr<ServerProcess>> instances;
  std::vector<uint16_t> ports;
  for (int node = 1; node <= 2; ++node) {
    ports.push_back(FreePort());
    instances.push_back(std::make_unique<ServerProcess>(std::map<std::string, std::string>{
        {"QUORREL_MYSQL_DSN", cluster().DSN(node)},
        {"QUORREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(ports.back())},
        {"QUORREL_STATIC_DIR", ""}}));
    ASSERT_TRUE(instances.back()->WaitForLog("Server started on "));
    ASSERT_TRUE(WaitListening(ports.back()));
  }
  auto stream = EventStreamClient::Open(ports[1]);
  ASSERT_EQ(stream->status, 200);
  ASSERT_TRUE(stream->NextEvent().has_value());
  HTTPClient writer(ports[0], kAnswerBound);
  std::vector<int64_t> delays;
  for (int i = 0; i < 20; ++i) {
    const std::string id = "live-" + std::to_string(i);
    ASSERT_EQ(writer.Do("PUT", "/api/todos/" + id, todoBody(id)).status, 200);
    const auto answered = Clock::now();
    bool seen = false;
    while (!seen) {
      const auto ev = stream->NextEvent(5s);
      ASSERT_TRUE(ev.has_value()) << "no event for " << id;
      seen = ev->data.find("\"id\":\"" + id + "\"") != std::string::npos;
    }
    delays.push_back(millis(Clock::now() - answered));
  }
  std::sort(delays.begin(), delays.end());
  std::printf("[ figures  ] write on node 1 to its event on a stream of node 2: median %lld ms, max %lld ms of %zu\n",
              static_cast<long long>(delays[delays.size() / 2]), static_cast<long long>(delays.back()), delays.size());
}

// Restarts of instances under load: each start sends the schema statements,
// which every node runs in total order. The load goes to instance 1 while
// instance 2 restarts; its answers are compared with a window without restarts.
TEST_F(ClusterTest, RollingRestartOfInstancesUnderLoad) {
  struct Window {
    Ledger ledger;
    int64_t ms = 0;
    int64_t bf_aborts = 0;
  };
  auto bfAborts = [&] {
    int64_t sum = 0;
    for (int n = 1; n <= 3; ++n) sum += Probe(cluster().DSN(n)).Status("wsrep_local_bf_aborts");
    return sum;
  };
  auto window = [&](const std::function<void()>& during) {
    Window w;
    const int64_t bf = bfAborts();
    const uint16_t port = cluster().Instance(1);
    Load load({{Kind::kPut, port}, {Kind::kPut, port}, {Kind::kIdBatch, port}, {Kind::kCreate, port}}, 100000);
    const auto from = Clock::now();
    during();
    w.ledger = load.Stop();
    w.ms = millis(Clock::now() - from);
    w.bf_aborts = bfAborts() - bf;
    return w;
  };
  constexpr int kRestarts = 4;
  const Window quiet = window([] { std::this_thread::sleep_for(8s); });
  const Window restarts = window([&] {
    for (int i = 0; i < kRestarts; ++i) {
      ASSERT_TRUE(cluster().Run("kill-instance 2"));
      ASSERT_TRUE(cluster().Run("start-instance 2"));
    }
  });
  auto line = [](const char* name, const Window& w) {
    std::printf(
        "[ figures  ] %s: %d requests in %lld ms (%.0f/s), answers %s, slowest %lld ms, %d of 200 ms or more, "
        "brute-force aborts on the nodes %lld\n",
        name, w.ledger.requests, static_cast<long long>(w.ms),
        w.ledger.requests * 1000.0 / static_cast<double>(std::max<int64_t>(w.ms, 1)),
        statusesText(w.ledger.statuses).c_str(), static_cast<long long>(millis(w.ledger.slowest)), w.ledger.slow,
        static_cast<long long>(w.bf_aborts));
  };
  line("steady load on instance 1", quiet);
  line(("the same while instance 2 restarted " + std::to_string(kRestarts) + " times").c_str(), restarts);
  std::vector<std::string> examples;
  EXPECT_EQ(lostWrites(restarts.ledger, cluster().DSN(1, "wsrep_sync_wait=1"), examples), 0);
  EXPECT_EQ(restarts.ledger.failed_id_writes, 0)
      << statusesText(restarts.ledger.statuses) << failuresText(restarts.ledger);
}

// Whether every node has applied the todo `id`: each is asked with
// wsrep_sync_wait, so that it answers once it has applied what the cluster
// committed before the question.
bool appliedOnEveryNode(const Cluster& cluster, const std::string& id) {
  for (int n = 1; n <= 3; ++n) {
    auto db = sql::Db::Open(cluster.DSN(n, "wsrep_sync_wait=1"), {.max_open = 1, .max_idle = 1});
    if (!db) return false;
    int64_t count = 0;
    const sql::Param params[] = {std::string_view(id)};
    const sql::Dest dests[] = {&count};
    const bool found =
        (*db)->QueryRow(base::Context::Background(), "SELECT COUNT(*) FROM todos WHERE id = ?", params, dests) &&
        count == 1;
    (*db)->Close();
    if (!found) return false;
  }
  return true;
}

TEST_F(ClusterTest, NodeKilledUnderLoadLosesNothingAndRejoinsByIST) {
  const uint16_t lb = cluster().Port("HTTP_PORT");
  ASSERT_EQ(Request(lb, "PUT", "/api/todos/kill-read", todoBody("read me")).status, 200);
  // The instances read without causal reads: right after the write, a node
  // that has not applied it yet answers 404 (the share is measured above,
  // with wsrep_sync_wait=0). What is asked of the reads here is that they go
  // on through the loss of a node, so they start once every node holds it.
  ASSERT_TRUE(appliedOnEveryNode(cluster(), "kill-read"));
  using K = Kind;
  Load load({{K::kPut, lb}, {K::kPut, lb}, {K::kIdBatch, lb}, {K::kCreate, lb}, {K::kRead, lb}, {K::kRead, lb},
             {K::kRead, cluster().Instance(2)}},
            100000, "kill-read");
  // More writers on instance 1 than its pool has connections: while the
  // cluster stalls writes, its reads must still find a connection.
  const uint16_t one = cluster().Instance(1);
  std::vector<Load::Client> crowd(12, {K::kPut, one});
  crowd.push_back({K::kRead, one});
  crowd.push_back({K::kRead, one});
  Load crowded(crowd, 100000, "kill-read");
  std::this_thread::sleep_for(2s);
  const auto killed_at = Clock::now();
  ASSERT_TRUE(cluster().Run("kill-node 2"));
  std::this_thread::sleep_for(8s);
  const auto rejoin_from = Clock::now();
  const bool rejoined = cluster().Run("start-node 2");
  const auto rejoined_at = Clock::now();
  std::this_thread::sleep_for(2s);
  Ledger ledger = load.Stop();
  const Ledger on_one = crowded.Stop();
  ledger.Merge(on_one);
  ASSERT_TRUE(rejoined);

  const Clock::duration gap = ledger.LongestReadGap(killed_at, rejoin_from);
  const Clock::duration gap_on_one = on_one.LongestReadGap(killed_at, rejoin_from);
  const bool by_ist = logHasAfter(cluster().NodeLog(2), "start --wsrep-start-position", "IST received");
  const std::vector<std::string> prints = waitIdentical(cluster());
  std::vector<std::string> examples;
  const int lost = lostWrites(ledger, cluster().DSN(1, "wsrep_sync_wait=1"), examples);
  std::printf("[ figures  ] node 2 killed under load: %d requests (%s); failed reads %d, failed writes by id %d, "
              "other failures %d; slowest answer %lld ms; longest stretch without a successful read %lld ms "
              "(%lld ms on the instance crowded with writes); "
              "acknowledged writes lost %d; "
              "rejoined by %s in %lld ms; nodes: %s | %s | %s\n",
              ledger.requests, statusesText(ledger.statuses).c_str(), ledger.failed_reads, ledger.failed_id_writes,
              ledger.failed_other, static_cast<long long>(millis(ledger.slowest)), static_cast<long long>(millis(gap)),
              static_cast<long long>(millis(gap_on_one)), lost, by_ist ? "IST" : "full transfer",
              static_cast<long long>(millis(rejoined_at - rejoin_from)), prints[0].c_str(), prints[1].c_str(),
              prints[2].c_str());
  EXPECT_EQ(lost, 0) << "e.g. " << (examples.empty() ? "" : examples[0]);
  EXPECT_FALSE(prints[0].empty());
  EXPECT_TRUE(prints[0] == prints[1] && prints[1] == prints[2]);
  EXPECT_TRUE(by_ist) << "node 2 did not rejoin by IST";
  if (!ledger.failures.empty()) std::printf("[ figures  ] failed answers:%s\n", failuresText(ledger).c_str());
  std::string failed_when;
  for (const Clock::time_point t : ledger.reads_failed) failed_when += " " + std::to_string(millis(t - killed_at));
  EXPECT_EQ(ledger.failed_reads, 0) << "failed reads at these ms from the kill:" << failed_when;
  EXPECT_EQ(ledger.failed_id_writes, 0);
  EXPECT_EQ(ledger.failed_other, 0) << "creates without identifiers failed";
  EXPECT_LT(millis(gap_on_one), 1000) << "reads stalled behind writes while the cluster evicted the node";
}

// Every node killed at once under load, then the cluster recovered by the
// script: with every commit flushed on every node, nothing acknowledged is lost.
TEST_F(ClusterTest, PowerCutOfEveryNodeLosesNoAcknowledgedWrite) {
  const uint16_t lb = cluster().Port("HTTP_PORT");
  using K = Kind;
  // Writes whose identifiers the clients choose, so that what is counted is
  // durability alone.
  Load load({{K::kPut, lb}, {K::kPut, lb}, {K::kIdBatch, lb}, {K::kIdBatch, lb}}, 100000);
  std::this_thread::sleep_for(3s);
  ASSERT_TRUE(cluster().Run("kill-all"));
  std::this_thread::sleep_for(1s);
  const Ledger ledger = load.Stop();
  const auto from = Clock::now();
  ASSERT_TRUE(cluster().Run("recover"));
  const auto recovered_in = Clock::now() - from;
  const std::vector<std::string> prints = waitIdentical(cluster());
  std::vector<std::string> examples;
  const int lost = lostWrites(ledger, cluster().DSN(1, "wsrep_sync_wait=1"), examples);
  std::size_t acked = ledger.puts.size();
  for (const auto& [ids, ok] : ledger.id_batches) acked += ok ? ids.size() : 0;
  // The service carries on once the cluster is back.
  HTTPClient c(lb, kAnswerBound);
  int status = 0;
  for (const auto until = Clock::now() + 30s; Clock::now() < until && status != 200;) {
    status = c.Do("PUT", "/api/todos/after-power-cut", todoBody("after")).status;
    if (status != 200) std::this_thread::sleep_for(100ms);
  }
  std::printf("[ figures  ] power cut of every node under load: %d requests (%s), %zu todos acknowledged; "
              "acknowledged writes lost %d; cluster recovered in %lld ms; nodes: %s | %s | %s\n",
              ledger.requests, statusesText(ledger.statuses).c_str(), acked, lost,
              static_cast<long long>(millis(recovered_in)), prints[0].c_str(), prints[1].c_str(), prints[2].c_str());
  EXPECT_EQ(lost, 0) << "e.g. " << (examples.empty() ? "" : examples[0]);
  EXPECT_TRUE(!prints[0].empty() && prints[0] == prints[1] && prints[1] == prints[2]);
  EXPECT_EQ(status, 200);
}

}  // namespace
}  // namespace quorrel::e2e
