#include "internal/platform/sql/sql.h"

#include <errmsg.h>
#include <mysql.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/scope_exit.h"

namespace quorrel::platform::sql {

namespace {

using Clock = base::Context::Clock;

// A transaction abandoned without Commit gets this long to roll back.
constexpr auto kRollbackBudget = std::chrono::seconds(10);

// Prepared statements kept per connection; the service uses a handful, so
// reaching this means texts are being built on the fly and the cache starts over.
constexpr std::size_t kMaxCachedStatements = 64;

struct MysqlCloser {
  void operator()(MYSQL* m) const noexcept { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
struct ResultFreer {
  void operator()(MYSQL_RES* r) const noexcept { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFreer>;

// Pairs mysql_thread_init with mysql_thread_end on every thread that talks to
// the server.
struct ThreadInit {
  ThreadInit() { mysql_thread_init(); }
  ~ThreadInit() { mysql_thread_end(); }
  ThreadInit(const ThreadInit&) = delete;
  ThreadInit& operator=(const ThreadInit&) = delete;
};

void ensureThreadInit() { thread_local const ThreadInit kInit; }

bool isClientErrno(unsigned number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || (number >= 5000 && number < 6000);
}

base::Error mysqlError(unsigned number, const char* state, const char* message) {
  if (number == 0) return base::Internal("sql: MySQL client failed without an error number");
  if (isClientErrno(number)) {
    return base::Error(std::error_code(static_cast<int>(number), ClientCategory()), message);
  }
  std::string text = "Error ";
  text.append(std::to_string(number)).append(" (").append(state).append("): ").append(message);
  return base::Error(std::error_code(static_cast<int>(number), ServerCategory()), std::move(text));
}

base::Error errorOf(MYSQL* m) { return mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

base::Error errorOf(MYSQL_STMT* s) {
  return mysqlError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

// Whether a connection that failed with `err` can no longer be trusted.
bool breaksConnection(const base::Error& err) {
  if (err.code().category() == ClientCategory()) return true;
  if (err.code().category() != ServerCategory()) return false;
  switch (err.code().value()) {
    case 1053:  // server shutdown in progress
    case 1927:  // connection was killed
    case 4031:  // disconnected by the server for inactivity
      return true;
    default:
      return false;
  }
}

unsigned ceilSeconds(Clock::duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  if (s < 1) return 1;
  if (s > std::numeric_limits<int>::max() / 1000) return std::numeric_limits<int>::max() / 1000;
  return static_cast<unsigned>(s);
}

void appendInstant(std::string& out, const base::Instant& t, bool utc) {
  const base::Instant z = utc ? t.UTC() : t.Local();
  const base::Civil c = z.ToCivil();
  base::AppendDate(out, c);
  const int32_t ns = z.Nanos();
  if (c.hour == 0 && c.minute == 0 && c.second == 0 && ns == 0) return;
  out.push_back(' ');
  base::AppendClock(out, c);
  base::AppendFraction(out, ns);
}

enum Interruption : int { kNotInterrupted = 0, kInterruptCanceled = 1, kInterruptDeadline = 2 };

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Where a parameter's value lives while the statement executes.
struct ParamSlot {
  int64_t integer = 0;
  signed char flag = 0;
  unsigned long length = 0;
  std::string text{};
};

// Where the fixed-size part of a column lands on each fetch. Text and blobs
// are not copied here: Scan reads them straight into their destination.
struct Cell {
  int64_t integer = 0;
  MYSQL_TIME time{};
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

// One parameter of every set of a bulk execution: arrays the client reads
// by set number.
struct BulkColumn {
  std::vector<char*> texts;
  std::vector<unsigned long> lengths;
  std::vector<int64_t> integers;
  std::vector<signed char> flags;
  std::vector<char> indicators;
  std::vector<std::string> owned;  // instants as text
};

bool bulkCapable(MYSQL* m) {
  unsigned long caps = 0;
  if (!mariadb_connection(m) ||
      mariadb_get_infov(m, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &caps) != 0) {
    return false;
  }
  return (caps & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

enum class Kind { kInteger, kTime, kBytes };

Kind kindOf(enum_field_types type) {
  switch (type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return Kind::kInteger;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Kind::kTime;
    default:
      return Kind::kBytes;
  }
}

}  // namespace

// One open connection. Whoever holds its lease uses it, one thread at a time;
// `interrupted` is also written by the thread that ends a statement early.
class Conn {
 public:
  explicit Conn(MysqlPtr m)
      : mysql(std::move(m)), fd(mysql_get_socket(mysql.get())), bulk(bulkCapable(mysql.get())) {}

  // Shuts the socket down so that the statement in progress fails at once.
  // Only the first call acts; the connection is never used again.
  void Interrupt(Interruption why) noexcept {
    int expected = kNotInterrupted;
    if (interrupted.compare_exchange_strong(expected, why)) ::shutdown(fd, SHUT_RDWR);
  }

  // Whether the idle connection still looks usable: nothing may be waiting to
  // be read. A server that restarted or killed the connection has closed it,
  // which reads as end of file.
  bool LooksAlive() const noexcept {
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN;
    return ::poll(&p, 1, 0) == 0;
  }

  MysqlPtr mysql;
  // Prepared statements by text. Declared after `mysql`, so closed before it.
  std::unordered_map<std::string, StmtPtr, StringHash, std::equal_to<>> stmts;
  my_socket fd;
  // Whether the server runs one prepared statement over arrays of parameters.
  bool bulk;
  std::atomic<int> interrupted{kNotInterrupted};
  bool broken = false;
  // Reused by every statement on this connection, so running one allocates
  // nothing once they have grown.
  std::vector<MYSQL_BIND> param_binds;
  std::vector<ParamSlot> param_slots;
  std::vector<MYSQL_BIND> result_binds;
  std::vector<Cell> cells;
  std::vector<BulkColumn> bulk_columns;
};

namespace {

// Ends statements whose context's deadline passes: one thread per Db that
// sleeps until the earliest registered deadline.
class Watchdog {
 public:
  using Key = std::pair<Clock::time_point, uint64_t>;

  Watchdog() : thread_([this](std::stop_token stop) { run(stop); }) {}

  Key Add(Clock::time_point deadline, Conn* conn) {
    std::lock_guard lock(mu_);
    const Key key{deadline, next_++};
    const bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, conn);
    if (earliest) cv_.notify_one();
    return key;
  }

  // Once Remove returns, the connection is not (and will not be) interrupted
  // for this entry.
  void Remove(const Key& key) {
    std::lock_guard lock(mu_);
    entries_.erase(key);
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (entries_.empty()) {
        cv_.wait(lock, stop, [&] { return !entries_.empty(); });
        continue;
      }
      const Clock::time_point next = entries_.begin()->first.first;
      if (Clock::now() >= next) {
        entries_.begin()->second->Interrupt(kInterruptDeadline);
        entries_.erase(entries_.begin());
        continue;
      }
      cv_.wait_until(lock, stop, next,
                     [&] { return entries_.empty() || entries_.begin()->first.first < next; });
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, Conn*> entries_;
  uint64_t next_ = 0;
  std::jthread thread_;  // last: stopped and joined before the members above go
};

// Interrupts `conn` when `ctx` is cancelled or its deadline passes, for as
// long as it lives.
class Interruptible {
 public:
  Interruptible(Watchdog& watchdog, Conn& conn, const base::Context& ctx)
      : watchdog_(watchdog), on_stop_(ctx.token(), OnStop{&conn}) {
    if (ctx.deadline()) key_ = watchdog.Add(*ctx.deadline(), &conn);
  }
  ~Interruptible() {
    if (key_) watchdog_.Remove(*key_);
  }
  Interruptible(const Interruptible&) = delete;
  Interruptible& operator=(const Interruptible&) = delete;

 private:
  struct OnStop {
    Conn* conn;
    void operator()() const noexcept { conn->Interrupt(kInterruptCanceled); }
  };
  Watchdog& watchdog_;
  std::stop_callback<OnStop> on_stop_;
  std::optional<Watchdog::Key> key_;
};

class Pool;

// Borrows one connection of a pool; gives it back when destroyed, or closes
// it when it was marked broken.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Conn& conn() const noexcept { return *conn_; }
  void MarkBroken() noexcept { conn_->broken = true; }

 private:
  Pool* pool_;
  std::unique_ptr<Conn> conn_;
};

// The connections of one Db: at most max_open exist at once, idle ones are
// kept for reuse (most recently used first).
class Pool {
 public:
  Pool(Config cfg, PoolOptions options) : cfg_(std::move(cfg)), options_(options) {
    if (options_.max_open == 0) options_.max_open = 1;
  }
  ~Pool() { Close(); }

  const Config& config() const noexcept { return cfg_; }
  const PoolOptions& options() const noexcept { return options_; }
  Watchdog& watchdog() noexcept { return watchdog_; }

  // Takes an idle connection that still looks alive, or opens one while
  // fewer than max_open exist, or waits for either until `ctx` ends.
  base::Result<Lease> Acquire(const base::Context& ctx);
  void Release(std::unique_ptr<Conn> conn);
  void Close();
  PoolStats Stats() const;

 private:
  base::Result<MysqlPtr> dial(const base::Context& ctx) const;
  base::Status setUpSession(Lease& lease, const base::Context& ctx);

  Config cfg_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Conn>> idle_;
  std::size_t open_ = 0;
  bool closed_ = false;
  Watchdog watchdog_;
};

Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_));
}

// Runs `op` on the lease's connection so that the end of `ctx` interrupts it.
// An interrupted connection, or one that failed in a way that leaves it in
// doubt, is marked broken; an interrupted failure reads as the context's error.
template <class F>
auto interruptible(Pool& pool, Lease& lease, const base::Context& ctx, F&& op) -> decltype(op()) {
  Conn& conn = lease.conn();
  auto result = [&] {
    const Interruptible guard(pool.watchdog(), conn, ctx);
    return op();
  }();
  if (const int why = conn.interrupted.load(); why != kNotInterrupted) {
    lease.MarkBroken();
    if (!result) {
      return std::unexpected(why == kInterruptCanceled ? base::ErrCanceled() : base::ErrDeadlineExceeded());
    }
    return result;
  }
  if (!result && breaksConnection(result.error())) {
    lease.MarkBroken();
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  }
  return result;
}

base::Result<Lease> Pool::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::unexpected(base::Error(DriverErrc::kClosed, "sql: database is closed"));
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    if (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      lock.unlock();
      if (conn->LooksAlive()) return Lease(this, std::move(conn));
      conn.reset();
      lock.lock();
      --open_;
      continue;
    }
    if (open_ < options_.max_open) {
      ++open_;
      lock.unlock();
      auto mysql = dial(ctx);
      if (!mysql) {
        lock.lock();
        --open_;
        lock.unlock();
        cv_.notify_one();
        return std::unexpected(mysql.error());
      }
      Lease lease(this, std::make_unique<Conn>(std::move(*mysql)));
      if (auto st = setUpSession(lease, ctx); !st) {
        lease.MarkBroken();
        return std::unexpected(st.error());
      }
      return lease;
    }
    const auto ready = [&] { return closed_ || !idle_.empty() || open_ < options_.max_open; };
    if (ctx.deadline()) {
      cv_.wait_until(lock, ctx.token(), *ctx.deadline(), ready);
    } else {
      cv_.wait(lock, ctx.token(), ready);
    }
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  const bool reusable = !conn->broken && conn->interrupted.load() == kNotInterrupted;
  {
    std::lock_guard lock(mu_);
    if (reusable && !closed_ && idle_.size() < options_.max_idle) {
      idle_.push_back(std::move(conn));
    }
  }
  if (conn) {
    conn.reset();  // outside the lock: closing talks to the server
    std::lock_guard lock(mu_);
    --open_;
  }
  cv_.notify_one();
}

void Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  const std::size_t n = idle.size();
  idle.clear();
  {
    std::lock_guard lock(mu_);
    open_ -= n;
  }
  cv_.notify_all();
}

PoolStats Pool::Stats() const {
  std::lock_guard lock(mu_);
  return {.open = open_, .idle = idle_.size()};
}

base::Result<MysqlPtr> Pool::dial(const base::Context& ctx) const {
  ensureThreadInit();
  MysqlPtr mysql(mysql_init(nullptr));
  if (!mysql) return std::unexpected(base::Internal("sql: cannot allocate a MySQL connection"));
  MYSQL* m = mysql.get();

  const bool tcp = cfg_.net == "tcp";
  // Without this the client turns host "localhost" into its default socket.
  const unsigned protocol = tcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, cfg_.charset.c_str());
  // A server must never make us read local files.
  const unsigned no_local_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);

  // The client applies the connect time-out to the handshake as well, so a
  // server that accepts and never answers cannot outlast the deadline.
  std::optional<Clock::duration> limit;
  if (cfg_.timeout && cfg_.timeout->count() > 0) limit = *cfg_.timeout;
  if (ctx.deadline()) {
    const Clock::duration left = *ctx.deadline() - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(base::ErrDeadlineExceeded());
    if (!limit || left < *limit) limit = left;
  }
  if (limit) {
    const unsigned secs = ceilSeconds(*limit);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
  }
  if (cfg_.read_timeout && cfg_.read_timeout->count() > 0) {
    const unsigned secs = ceilSeconds(*cfg_.read_timeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &secs);
  }
  if (cfg_.write_timeout && cfg_.write_timeout->count() > 0) {
    const unsigned secs = ceilSeconds(*cfg_.write_timeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &secs);
  }
  if (cfg_.tls != TLSMode::kFalse) {
    const my_bool enforce = cfg_.tls == TLSMode::kPreferred ? 0 : 1;
    const my_bool verify = cfg_.tls == TLSMode::kTrue ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (cfg_.tls == TLSMode::kPreferred) {
      // Any TLS setting makes the client ask for TLS when the server offers it.
      mysql_optionsv(m, MYSQL_OPT_SSL_CIPHER, "");
    }
  }

  std::string host = "localhost";
  unsigned port = 0;
  const char* socket_path = nullptr;
  if (tcp) {
    const std::string_view addr = cfg_.addr;
    const size_t colon = addr.rfind(':');
    std::string_view h = addr.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host = std::string(h);
    const std::string_view p = addr.substr(colon + 1);
    std::from_chars(p.data(), p.data() + p.size(), port);
  } else {
    socket_path = cfg_.addr.c_str();
  }
  const char* db = cfg_.db_name.empty() ? nullptr : cfg_.db_name.c_str();
  if (mysql_real_connect(m, host.c_str(), cfg_.user.c_str(), cfg_.password.c_str(), db, port, socket_path,
                         0) == nullptr) {
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    return std::unexpected(errorOf(m));
  }
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  // The client may fall back to plain text when the server offers no TLS;
  // a name that asks for TLS must not get that.
  if ((cfg_.tls == TLSMode::kTrue || cfg_.tls == TLSMode::kSkipVerify) &&
      mysql_get_ssl_cipher(m) == nullptr) {
    return std::unexpected(base::Error(std::error_code(CR_SSL_CONNECTION_ERROR, ClientCategory()),
                                       "TLS/SSL error: SSL is required, but the server does not support it"));
  }
  return mysql;
}

base::Result<uint64_t> execText(Conn& conn, std::string_view text) {
  MYSQL* m = conn.mysql.get();
  if (mysql_real_query(m, text.data(), text.size()) != 0) return std::unexpected(errorOf(m));
  uint64_t affected = 0;
  for (;;) {
    if (mysql_field_count(m) > 0) {
      const ResultPtr result(mysql_store_result(m));
      if (!result) return std::unexpected(errorOf(m));
    } else {
      affected += mysql_affected_rows(m);
    }
    const int more = mysql_next_result(m);
    if (more == -1) break;
    if (more > 0) return std::unexpected(errorOf(m));
  }
  return affected;
}

base::Status Pool::setUpSession(Lease& lease, const base::Context& ctx) {
  if (cfg_.session_vars.empty() && cfg_.collation.empty()) return {};
  std::string text;
  if (!cfg_.collation.empty()) {
    text = "SET NAMES " + cfg_.charset + " COLLATE " + cfg_.collation;
  }
  // The names are identifiers and the values plain words, numbers or quoted
  // strings: ParseDSN accepts nothing else.
  for (const auto& [name, value] : cfg_.session_vars) {
    text.append(text.empty() ? "SET SESSION `" : ", SESSION `").append(name).append("` = ").append(value);
  }
  auto r = interruptible(*this, lease, ctx, [&] { return execText(lease.conn(), text); });
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<MYSQL_STMT*> prepared(Conn& conn, std::string_view text) {
  if (auto it = conn.stmts.find(text); it != conn.stmts.end()) return it->second.get();
  StmtPtr stmt(mysql_stmt_init(conn.mysql.get()));
  if (!stmt) return std::unexpected(errorOf(conn.mysql.get()));
  if (mysql_stmt_prepare(stmt.get(), text.data(), text.size()) != 0) {
    return std::unexpected(errorOf(stmt.get()));
  }
  if (conn.stmts.size() >= kMaxCachedStatements) conn.stmts.clear();
  MYSQL_STMT* raw = stmt.get();
  conn.stmts.emplace(std::string(text), std::move(stmt));
  return raw;
}

char kEmptyText[1] = {};

struct ParamBinder {
  MYSQL_BIND& bind;
  ParamSlot& slot;
  bool utc;

  void text(char* data, std::size_t size) const {
    slot.length = size;
    bind.buffer_type = MYSQL_TYPE_STRING;
    bind.buffer = size == 0 ? kEmptyText : data;
    bind.buffer_length = size;
    bind.length = &slot.length;
  }
  void operator()(std::nullptr_t) const { bind.buffer_type = MYSQL_TYPE_NULL; }
  // The client only reads input buffers.
  void operator()(std::string_view v) const { text(const_cast<char*>(v.data()), v.size()); }
  void operator()(int64_t v) const {
    slot.integer = v;
    bind.buffer_type = MYSQL_TYPE_LONGLONG;
    bind.buffer = &slot.integer;
  }
  void operator()(bool v) const {
    slot.flag = v ? 1 : 0;
    bind.buffer_type = MYSQL_TYPE_TINY;
    bind.buffer = &slot.flag;
  }
  void operator()(const base::Instant& t) const {
    slot.text.clear();  // keeps its capacity from earlier statements
    appendInstant(slot.text, t, utc);
    text(slot.text.data(), slot.text.size());
  }
};

base::Status bindParams(Conn& conn, MYSQL_STMT* stmt, std::span<const Param> params, bool utc) {
  const unsigned long expected = mysql_stmt_param_count(stmt);
  if (expected != params.size()) {
    return std::unexpected(base::Error(
        DriverErrc::kArguments,
        "sql: expected " + std::to_string(expected) + " arguments, got " + std::to_string(params.size())));
  }
  if (params.empty()) return {};
  conn.param_binds.assign(params.size(), MYSQL_BIND{});
  if (conn.param_slots.size() < params.size()) conn.param_slots.resize(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    std::visit(ParamBinder{conn.param_binds[i], conn.param_slots[i], utc}, params[i]);
  }
  if (mysql_stmt_bind_param(stmt, conn.param_binds.data()) != 0) return std::unexpected(errorOf(stmt));
  return {};
}

// Reads and drops whatever result a statement run for its effect produced.
base::Status discardResult(MYSQL_STMT* stmt) {
  if (mysql_stmt_field_count(stmt) == 0) return {};
  const int failed = mysql_stmt_store_result(stmt);
  mysql_stmt_free_result(stmt);
  if (failed != 0) return std::unexpected(errorOf(stmt));
  return {};
}

// Runs a statement for its effect on the lease's connection: as text when it
// has no parameters, else as a cached prepared statement.
base::Result<uint64_t> execOn(Pool& pool, Lease& lease, const base::Context& ctx, std::string_view text,
                              std::span<const Param> params) {
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  return interruptible(pool, lease, ctx, [&]() -> base::Result<uint64_t> {
    Conn& conn = lease.conn();
    if (params.empty()) return execText(conn, text);
    auto stmt = prepared(conn, text);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto st = bindParams(conn, *stmt, params, pool.config().loc_utc); !st) {
      return std::unexpected(st.error());
    }
    if (mysql_stmt_execute(*stmt) != 0) return std::unexpected(errorOf(*stmt));
    const uint64_t affected = mysql_stmt_affected_rows(*stmt);
    if (auto st = discardResult(*stmt); !st) return std::unexpected(st.error());
    return affected;
  });
}

enum class ParamKind { kNull, kText, kInteger, kFlag };

ParamKind paramKind(const Param& p) {
  if (std::holds_alternative<std::nullptr_t>(p)) return ParamKind::kNull;
  if (std::holds_alternative<int64_t>(p)) return ParamKind::kInteger;
  if (std::holds_alternative<bool>(p)) return ParamKind::kFlag;
  return ParamKind::kText;  // text, or an instant sent as text
}

// The kind of value of each column of the parameter sets; nullopt when a
// column mixes kinds, which one array of a bulk execution can't carry.
std::optional<std::vector<ParamKind>> columnKinds(std::span<const Param> params, std::size_t width) {
  std::vector<ParamKind> kinds(width, ParamKind::kNull);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamKind k = paramKind(params[i]);
    ParamKind& kind = kinds[i % width];
    if (k == ParamKind::kNull || k == kind) continue;
    if (kind != ParamKind::kNull) return std::nullopt;
    kind = k;
  }
  return kinds;
}

// Binds the parameter sets column by column for one bulk execution.
base::Status bindBulk(Conn& conn, MYSQL_STMT* stmt, std::span<const Param> params,
                      const std::vector<ParamKind>& kinds, bool utc) {
  const std::size_t width = kinds.size();
  const std::size_t sets = params.size() / width;
  conn.param_binds.assign(width, MYSQL_BIND{});
  if (conn.bulk_columns.size() < width) conn.bulk_columns.resize(width);
  for (std::size_t c = 0; c < width; ++c) {
    BulkColumn& col = conn.bulk_columns[c];
    MYSQL_BIND& b = conn.param_binds[c];
    col.indicators.assign(sets, STMT_INDICATOR_NONE);
    b.u.indicator = col.indicators.data();
    for (std::size_t r = 0; r < sets; ++r) {
      if (paramKind(params[r * width + c]) == ParamKind::kNull) col.indicators[r] = STMT_INDICATOR_NULL;
    }
    switch (kinds[c]) {
      case ParamKind::kNull:
      case ParamKind::kText:
        col.texts.assign(sets, kEmptyText);
        col.lengths.assign(sets, 0);
        if (col.owned.size() < sets) col.owned.resize(sets);
        for (std::size_t r = 0; r < sets; ++r) {
          const Param& p = params[r * width + c];
          if (const auto* text = std::get_if<std::string_view>(&p)) {
            if (!text->empty()) col.texts[r] = const_cast<char*>(text->data());  // only read
            col.lengths[r] = text->size();
          } else if (const auto* t = std::get_if<base::Instant>(&p)) {
            col.owned[r].clear();
            appendInstant(col.owned[r], *t, utc);
            col.texts[r] = col.owned[r].data();
            col.lengths[r] = col.owned[r].size();
          }
        }
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = col.texts.data();
        b.length = col.lengths.data();
        break;
      case ParamKind::kInteger:
        col.integers.assign(sets, 0);
        for (std::size_t r = 0; r < sets; ++r) {
          if (const auto* v = std::get_if<int64_t>(&params[r * width + c])) col.integers[r] = *v;
        }
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = col.integers.data();
        break;
      case ParamKind::kFlag:
        col.flags.assign(sets, 0);
        for (std::size_t r = 0; r < sets; ++r) {
          if (const auto* v = std::get_if<bool>(&params[r * width + c])) col.flags[r] = *v ? 1 : 0;
        }
        b.buffer_type = MYSQL_TYPE_TINY;
        b.buffer = col.flags.data();
        break;
    }
  }
  const auto size = static_cast<unsigned int>(sets);
  if (mysql_stmt_attr_set(stmt, STMT_ATTR_ARRAY_SIZE, &size) != 0) return std::unexpected(errorOf(stmt));
  if (mysql_stmt_bind_param(stmt, conn.param_binds.data()) != 0) return std::unexpected(errorOf(stmt));
  return {};
}

// Runs `params`, in sets of `width`, as one bulk execution where the
// connection allows it, else one execution per set. Either way the effects
// and the error are those of running the sets one by one: a bulk execution
// that fails is undone back to a savepoint and run again set by set, so that
// the error is the one the failing set gives alone.
base::Result<uint64_t> execBatchOn(Pool& pool, Lease& lease, const base::Context& ctx, std::string_view text,
                                   std::span<const Param> params, std::size_t width) {
  if (width == 0 || params.size() % width != 0) {
    return std::unexpected(base::Error(
        DriverErrc::kArguments,
        "sql: " + std::to_string(params.size()) + " arguments don't form sets of " + std::to_string(width)));
  }
  const std::size_t sets = params.size() / width;
  const auto kinds = sets > 1 && lease.conn().bulk ? columnKinds(params, width) : std::nullopt;
  if (kinds) {
    if (auto r = execOn(pool, lease, ctx, "SAVEPOINT quorrel_batch", {}); !r)
      return std::unexpected(r.error());
    auto bulk = interruptible(pool, lease, ctx, [&]() -> base::Result<uint64_t> {
      auto stmt = prepared(lease.conn(), text);
      if (!stmt) return std::unexpected(stmt.error());
      if (mysql_stmt_param_count(*stmt) != width) {
        return std::unexpected(base::Error(DriverErrc::kArguments,
                                           "sql: expected " + std::to_string(mysql_stmt_param_count(*stmt)) +
                                               " arguments, got " + std::to_string(width)));
      }
      // The statement stays cached: it must run single sets again afterwards.
      const base::ScopeExit single([&] {
        const unsigned int none = 0;
        mysql_stmt_attr_set(*stmt, STMT_ATTR_ARRAY_SIZE, &none);
      });
      if (auto st = bindBulk(lease.conn(), *stmt, params, *kinds, pool.config().loc_utc); !st) {
        return std::unexpected(st.error());
      }
      if (mysql_stmt_execute(*stmt) != 0) return std::unexpected(errorOf(*stmt));
      const uint64_t affected = mysql_stmt_affected_rows(*stmt);
      if (auto st = discardResult(*stmt); !st) return std::unexpected(st.error());
      return affected;
    });
    if (bulk) return *bulk;
    // A deadlock has rolled the whole transaction back, savepoint included.
    const base::Error& err = bulk.error();
    if (err.code().category() != ServerCategory() || lease.conn().broken ||
        IsServerError(err, kErrLockDeadlock)) {
      return std::unexpected(err);
    }
    if (auto r = execOn(pool, lease, ctx, "ROLLBACK TO SAVEPOINT quorrel_batch", {}); !r) {
      return std::unexpected(err);
    }
  }
  uint64_t affected = 0;
  for (std::size_t r = 0; r < sets; ++r) {
    auto one = execOn(pool, lease, ctx, text, params.subspan(r * width, width));
    if (!one) return std::unexpected(one.error());
    affected += *one;
  }
  return affected;
}

// The calendar fields of a DATE or DATETIME value.
base::Civil civilOf(const MYSQL_TIME& t) {
  return {.year = t.year,
          .month = static_cast<int>(t.month),
          .day = static_cast<int>(t.day),
          .hour = static_cast<int>(t.hour),
          .minute = static_cast<int>(t.minute),
          .second = static_cast<int>(t.second)};
}

void appendTime(std::string& out, const MYSQL_TIME& t, bool date_only) {
  const base::Civil c = civilOf(t);
  base::AppendDate(out, c);
  if (date_only) return;
  out.push_back(' ');
  base::AppendClock(out, c);
  if (t.second_part != 0) {
    out.push_back('.');
    base::AppendPadded(out, static_cast<int64_t>(t.second_part), 6);
  }
}

}  // namespace

std::string FormatInstant(const base::Instant& t, bool utc) {
  std::string out;
  appendInstant(out, t, utc);
  return out;
}

struct Db::Impl : Pool {
  using Pool::Pool;
};

// ---------------------------------------------------------------------------
// Rows

struct Rows::State {
  State(Pool& p, Lease l) : pool(p), lease(std::move(l)) {}
  ~State() {
    // The rows were stored in full, so freeing them is local.
    if (stmt != nullptr) mysql_stmt_free_result(stmt);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Executes the statement and reads its whole result.
  base::Status Start(std::string_view text, std::span<const Param> params);
  base::Status ScanColumn(unsigned i, const Dest& dest);
  base::Error ScanError(unsigned i, std::string_view what) const;
  base::Status FetchBytes(unsigned i, std::string& out);
  base::Result<base::Instant> ToInstant(unsigned i);

  Pool& pool;
  Lease lease;
  MYSQL_STMT* stmt = nullptr;  // owned by the connection's cache
  MYSQL_FIELD* fields = nullptr;  // owned by `stmt`
  unsigned columns = 0;
  bool on_row = false;
  bool done = false;
  std::optional<base::Error> err;
};

base::Status Rows::State::Start(std::string_view text, std::span<const Param> params) {
  Conn& conn = lease.conn();
  auto s = prepared(conn, text);
  if (!s) return std::unexpected(s.error());
  stmt = *s;
  if (auto st = bindParams(conn, stmt, params, pool.config().loc_utc); !st) return st;
  if (mysql_stmt_execute(stmt) != 0) return std::unexpected(errorOf(stmt));
  columns = mysql_stmt_field_count(stmt);
  if (columns == 0) {
    done = true;
    return {};
  }
  // The statement's own column descriptions, as of this execution:
  // mysql_stmt_result_metadata would only copy them.
  fields = stmt->fields;
  if (fields == nullptr) return std::unexpected(errorOf(stmt));
  conn.result_binds.assign(columns, MYSQL_BIND{});
  conn.cells.assign(columns, Cell{});
  for (unsigned i = 0; i < columns; ++i) {
    MYSQL_BIND& b = conn.result_binds[i];
    Cell& cell = conn.cells[i];
    switch (kindOf(fields[i].type)) {
      case Kind::kInteger:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &cell.integer;
        b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        break;
      case Kind::kTime:
        b.buffer_type = MYSQL_TYPE_DATETIME;
        b.buffer = &cell.time;
        b.buffer_length = sizeof cell.time;
        break;
      case Kind::kBytes:
        // No buffer: the fetch only reports the length.
        b.buffer_type = MYSQL_TYPE_STRING;
        break;
    }
    b.length = &cell.length;
    b.is_null = &cell.is_null;
    b.error = &cell.error;
  }
  if (mysql_stmt_bind_result(stmt, conn.result_binds.data()) != 0) return std::unexpected(errorOf(stmt));
  if (mysql_stmt_store_result(stmt) != 0) return std::unexpected(errorOf(stmt));
  return {};
}

base::Error Rows::State::ScanError(unsigned i, std::string_view what) const {
  std::string text = "sql: Scan error on column index ";
  text.append(std::to_string(i)).append(", name \"");
  text.append(fields[i].name, fields[i].name_length).append("\": ").append(what);
  return base::Error(DriverErrc::kScan, std::move(text));
}

base::Status Rows::State::FetchBytes(unsigned i, std::string& out) {
  const unsigned long length = lease.conn().cells[i].length;
  if (length == 0) {
    out.clear();
    return {};
  }
  bool fetched = false;
  // The column is copied straight into the string, without filling it first.
  // (libstdc++ 12 may pass the grown capacity as the second argument, not the
  // size asked for: only `length` counts.)
  out.resize_and_overwrite(length, [&](char* p, std::size_t) {
    unsigned long got = 0;
    my_bool is_null = 0;
    my_bool error = 0;
    MYSQL_BIND b{};
    b.buffer_type = MYSQL_TYPE_STRING;
    b.buffer = p;
    b.buffer_length = length;
    b.length = &got;
    b.is_null = &is_null;
    b.error = &error;
    fetched = mysql_stmt_fetch_column(stmt, &b, i, 0) == 0;
    return fetched ? std::size_t{length} : std::size_t{0};
  });
  if (!fetched) return std::unexpected(errorOf(stmt));
  return {};
}

base::Result<base::Instant> Rows::State::ToInstant(unsigned i) {
  const MYSQL_TIME& t = lease.conn().cells[i].time;
  if (!pool.config().parse_time) {
    return std::unexpected(
        ScanError(i, "cannot read a DATE or DATETIME into an instant without parseTime=true"));
  }
  if (t.year == 0 && t.month == 0 && t.day == 0 && t.hour == 0 && t.minute == 0 && t.second == 0 &&
      t.second_part == 0) {
    return base::Instant();
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31) {
    std::string text;
    appendTime(text, t, t.time_type == MYSQL_TIMESTAMP_DATE);
    return std::unexpected(ScanError(i, "sql/driver: couldn't convert \"" + text + "\" into type instant"));
  }
  const base::Civil civil = civilOf(t);
  const auto nanos = static_cast<int32_t>(t.second_part * 1000);
  if (pool.config().loc_utc) return base::Instant::FromCivil(civil, nanos, 0);
  // The local offset of a local reading: try the offset of that reading taken
  // as UTC, then correct once for a change of offset in between.
  const int32_t guess = base::Instant::FromCivil(civil, nanos, 0).Local().OffsetSeconds();
  base::Instant local = base::Instant::FromCivil(civil, nanos, guess);
  if (const int32_t actual = local.Local().OffsetSeconds(); actual != guess) {
    local = base::Instant::FromCivil(civil, nanos, actual);
  }
  return local.Local();
}

namespace {

std::optional<bool> textBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

std::string integerText(const Cell& cell, bool is_unsigned) {
  return is_unsigned ? std::to_string(static_cast<uint64_t>(cell.integer)) : std::to_string(cell.integer);
}

}  // namespace

base::Status Rows::State::ScanColumn(unsigned i, const Dest& dest) {
  const Cell& cell = lease.conn().cells[i];
  const Kind kind = kindOf(fields[i].type);
  const bool is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
  const bool date_only = fields[i].type == MYSQL_TYPE_DATE || fields[i].type == MYSQL_TYPE_NEWDATE;
  auto cannotConvert = [&](std::string_view type) -> base::Status {
    std::string shown;
    if (kind == Kind::kInteger) {
      shown = integerText(cell, is_unsigned);
    } else {
      std::string raw;
      if (kind == Kind::kTime) {
        appendTime(raw, cell.time, date_only);
      } else if (auto st = FetchBytes(i, raw); !st) {
        return st;
      }
      shown = "\"" + raw + "\"";
    }
    return std::unexpected(
        ScanError(i, "sql/driver: couldn't convert " + shown + " into type " + std::string(type)));
  };
  auto nullTo = [&](std::string_view type) -> base::Status {
    return std::unexpected(ScanError(i, "converting NULL to " + std::string(type) + " is unsupported"));
  };

  if (auto* p = std::get_if<std::string*>(&dest)) {
    if (cell.is_null) return nullTo("string");
    switch (kind) {
      case Kind::kInteger:
        **p = integerText(cell, is_unsigned);
        return {};
      case Kind::kTime:
        (*p)->clear();
        appendTime(**p, cell.time, date_only);
        return {};
      case Kind::kBytes:
        return FetchBytes(i, **p);
    }
  }
  if (auto* p = std::get_if<int64_t*>(&dest)) {
    if (cell.is_null) return nullTo("int64");
    if (kind == Kind::kInteger) {
      if (is_unsigned && cell.integer < 0) return cannotConvert("int64");
      **p = cell.integer;
      return {};
    }
    if (kind == Kind::kBytes) {
      std::string raw;
      if (auto st = FetchBytes(i, raw); !st) return st;
      int64_t v = 0;
      const auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
      if (ec == std::errc() && end == raw.data() + raw.size()) {
        **p = v;
        return {};
      }
    }
    return cannotConvert("int64");
  }
  if (auto* p = std::get_if<bool*>(&dest)) {
    if (cell.is_null) return nullTo("bool");
    if (kind == Kind::kInteger && !is_unsigned && (cell.integer == 0 || cell.integer == 1)) {
      **p = cell.integer == 1;
      return {};
    }
    if (kind == Kind::kInteger && is_unsigned && (static_cast<uint64_t>(cell.integer) <= 1)) {
      **p = cell.integer == 1;
      return {};
    }
    if (kind == Kind::kBytes) {
      std::string raw;
      if (auto st = FetchBytes(i, raw); !st) return st;
      if (const auto b = textBool(raw)) {
        **p = *b;
        return {};
      }
    }
    return cannotConvert("bool");
  }
  auto readInstant = [&](base::Instant& out) -> base::Status {
    if (kind != Kind::kTime) return cannotConvert("instant");
    auto t = ToInstant(i);
    if (!t) return std::unexpected(t.error());
    out = *t;
    return {};
  };
  if (auto* p = std::get_if<base::Instant*>(&dest)) {
    if (cell.is_null) return nullTo("instant");
    return readInstant(**p);
  }
  auto* p = std::get<std::optional<base::Instant>*>(dest);
  if (cell.is_null) {
    p->reset();
    return {};
  }
  base::Instant t;
  if (auto st = readInstant(t); !st) return st;
  *p = t;
  return {};
}

Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;
Rows& Rows::operator=(Rows&&) noexcept = default;
Rows::~Rows() = default;

bool Rows::Next() {
  if (!state_ || state_->done) return false;
  const int r = mysql_stmt_fetch(state_->stmt);
  if (r == 0 || r == MYSQL_DATA_TRUNCATED) {  // truncated: text columns are read in Scan
    state_->on_row = true;
    return true;
  }
  state_->on_row = false;
  state_->done = true;
  if (r != MYSQL_NO_DATA) {
    state_->err = errorOf(state_->stmt);
    if (breaksConnection(*state_->err)) state_->lease.MarkBroken();
  }
  return false;
}

base::Status Rows::Scan(std::span<const Dest> dests) {
  if (!state_ || !state_->on_row) {
    return std::unexpected(base::Error(DriverErrc::kScan, "sql: Scan called without calling Next"));
  }
  if (dests.size() != state_->columns) {
    return std::unexpected(base::Error(
        DriverErrc::kArguments, "sql: expected " + std::to_string(state_->columns) +
                                    " destination arguments in Scan, not " + std::to_string(dests.size())));
  }
  for (unsigned i = 0; i < state_->columns; ++i) {
    if (auto st = state_->ScanColumn(i, dests[i]); !st) return st;
  }
  return {};
}

base::Status Rows::Err() const {
  if (state_ && state_->err) return std::unexpected(*state_->err);
  return {};
}

// ---------------------------------------------------------------------------
// Tx

struct Tx::State {
  State(Pool& p, Lease l) : pool(p), lease(std::move(l)) {}
  ~State() {
    if (done || lease->conn().broken) return;
    // The caller's context may have ended already; the rollback gets its own.
    const base::Context ctx(std::stop_token(), Clock::now() + kRollbackBudget);
    (void)execOn(pool, *lease, ctx, "ROLLBACK", {});
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  base::Status Usable() const {
    if (done) {
      return std::unexpected(
          base::Error(DriverErrc::kTxDone, "sql: transaction has already been committed or rolled back"));
    }
    if (lease->conn().broken) {
      return std::unexpected(base::Error(DriverErrc::kBadConnection, "sql: transaction connection lost"));
    }
    return {};
  }

  Pool& pool;
  std::optional<Lease> lease;  // given back once the transaction has ended
  bool done = true;            // until START TRANSACTION has succeeded
};

Tx::Tx(std::unique_ptr<State> state) : state_(std::move(state)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&&) noexcept = default;
Tx::~Tx() = default;

base::Result<uint64_t> Tx::Exec(const base::Context& ctx, std::string_view text,
                                std::span<const Param> params) {
  if (!state_) {
    return std::unexpected(
        base::Error(DriverErrc::kTxDone, "sql: transaction has already been committed or rolled back"));
  }
  if (auto st = state_->Usable(); !st) return std::unexpected(st.error());
  return execOn(state_->pool, *state_->lease, ctx, text, params);
}

base::Result<uint64_t> Tx::ExecBatch(const base::Context& ctx, std::string_view text,
                                     std::span<const Param> params, std::size_t set_size) {
  if (!state_) {
    return std::unexpected(
        base::Error(DriverErrc::kTxDone, "sql: transaction has already been committed or rolled back"));
  }
  if (auto st = state_->Usable(); !st) return std::unexpected(st.error());
  return execBatchOn(state_->pool, *state_->lease, ctx, text, params, set_size);
}

base::Status Tx::Commit(const base::Context& ctx) {
  if (!state_) {
    return std::unexpected(
        base::Error(DriverErrc::kTxDone, "sql: transaction has already been committed or rolled back"));
  }
  if (auto st = state_->Usable(); !st) return st;
  if (auto st = ctx.Err(); !st) {
    state_.reset();  // rolls back and gives the connection back
    return st;
  }
  state_->done = true;
  auto r = execOn(state_->pool, *state_->lease, ctx, "COMMIT", {});
  state_->lease.reset();
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---------------------------------------------------------------------------
// Db

Db::Db(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Db::~Db() = default;

base::Result<std::unique_ptr<Db>> Db::Open(std::string_view dsn, PoolOptions options) {
  auto cfg = ParseDSN(dsn);
  if (!cfg) return std::unexpected(cfg.error());
  static std::once_flag library_once;
  static bool library_ready = false;
  std::call_once(library_once, [] { library_ready = mysql_library_init(0, nullptr, nullptr) == 0; });
  if (!library_ready)
    return std::unexpected(base::Internal("sql: cannot initialise the MySQL client library"));
  if (options.max_idle > options.max_open) options.max_idle = options.max_open;
  return std::unique_ptr<Db>(new Db(std::make_unique<Impl>(std::move(*cfg), options)));
}

const Config& Db::config() const noexcept { return impl_->config(); }
std::size_t Db::MaxOpen() const noexcept { return impl_->options().max_open; }
PoolStats Db::Stats() const { return impl_->Stats(); }
void Db::Close() { impl_->Close(); }

base::Status Db::Ping(const base::Context& ctx) {
  auto lease = impl_->Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  return interruptible(*impl_, *lease, ctx, [&]() -> base::Status {
    if (mysql_ping(lease->conn().mysql.get()) != 0)
      return std::unexpected(errorOf(lease->conn().mysql.get()));
    return {};
  });
}

base::Result<uint64_t> Db::Exec(const base::Context& ctx, std::string_view text,
                                std::span<const Param> params) {
  auto lease = impl_->Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  return execOn(*impl_, *lease, ctx, text, params);
}

base::Result<Rows> Db::Query(const base::Context& ctx, std::string_view text, std::span<const Param> params) {
  auto lease = impl_->Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  auto state = std::make_unique<Rows::State>(*impl_, std::move(*lease));
  auto st = interruptible(*impl_, state->lease, ctx, [&] { return state->Start(text, params); });
  if (!st) return std::unexpected(st.error());
  return Rows(std::move(state));
}

base::Status Db::QueryRow(const base::Context& ctx, std::string_view text, std::span<const Param> params,
                          std::span<const Dest> dests) {
  auto rows = Query(ctx, text, params);
  if (!rows) return std::unexpected(rows.error());
  if (!rows->Next()) {
    if (auto st = rows->Err(); !st) return st;
    return std::unexpected(ErrNoRows());
  }
  return rows->Scan(dests);
}

base::Result<Tx> Db::Begin(const base::Context& ctx) {
  auto lease = impl_->Acquire(ctx);
  if (!lease) return std::unexpected(lease.error());
  auto state = std::make_unique<Tx::State>(*impl_, std::move(*lease));
  auto r = execOn(*impl_, *state->lease, ctx, "START TRANSACTION", {});
  if (!r) return std::unexpected(r.error());
  state->done = false;
  return Tx(std::move(state));
}

}  // namespace quorrel::platform::sql
