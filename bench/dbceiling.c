// The database ceiling of the benchmark: runs the statements that one HTTP
// request of a scenario makes the service run, directly on MariaDB
// Connector/C, from N connections at once (one thread each), with every
// statement prepared once per connection. What it reaches in operations per
// second is what the service could reach at best over the same database.
//
//   list    SELECT of all todos, every row fetched
//   get     SELECT of one todo by id (the ids found in the table at start, in turn)
//   create  the insert-or-update of one new todo (a fresh id each time)
//   update  the insert-or-update of an existing todo (the ids found at start, in turn)
//   batch   START TRANSACTION, the insert-or-update of 50 new todos, COMMIT
//
// One operation is one statement (list, get, create, update) or one
// transaction (batch). A failed operation (a deadlock, say) is counted as an
// error, rolled back when inside a transaction, and not retried.
//
// Build: gcc -O2 -o dbceiling dbceiling.c $(pkg-config --cflags --libs libmariadb) -lpthread
//
// Prints one line of key=value pairs and exits 0, or explains the failure
// on standard error and exits 1. The line holds the operations' p50 and p99
// latency within the measured time (to 10 us; an operation over 100 ms
// counts as 100 ms), the tail the database itself gives at this load.

#define _GNU_SOURCE
#include <errno.h>
#include <inttypes.h>
#include <mysql.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { kBatchSize = 50, kMaxIDs = 100000, kIDLen = 64 };
// Latency buckets of 10 us, the last one for 100 ms and more.
enum { kBucketNs = 10000, kBuckets = 10000 };

static const char kSelectAll[] =
    "SELECT id, title, completed, due_at, content, sort_order, created_at, updated_at\n"
    "\tFROM todos\n"
    "\tORDER BY sort_order ASC, created_at DESC";

static const char kSelectOne[] =
    "SELECT id, title, completed, due_at, content, sort_order, created_at, updated_at\n"
    "\tFROM todos\n"
    "\tWHERE id = ?";

static const char kUpsert[] =
    "INSERT INTO todos (id, title, completed, due_at, content, sort_order, created_at, "
    "updated_at)\n"
    "\tVALUES (?, ?, ?, ?, ?, ?, ?, ?)\n"
    "\tON DUPLICATE KEY UPDATE\n"
    "\ttitle = VALUES(title),\n"
    "\tcompleted = VALUES(completed),\n"
    "\tdue_at = VALUES(due_at),\n"
    "\tcontent = VALUES(content),\n"
    "\tsort_order = VALUES(sort_order),\n"
    "\tupdated_at = VALUES(updated_at)";

struct Options {
  const char* host;
  unsigned port;
  const char* user;
  const char* password;
  const char* database;
  const char* scenario;
  int connections;
  double warmup_s;
  double duration_s;
  int cpu_pid;  // 0: do not measure the server's CPU
};

// Counters of one worker, each on a cache line of its own.
struct Counters {
  _Alignas(64) atomic_uint_fast64_t ops;
  atomic_uint_fast64_t errors;
};

struct Shared {
  struct Options opt;
  char (*ids)[kIDLen + 1];  // ids present in the table at start
  size_t id_count;
  atomic_int ready;          // workers connected and prepared
  atomic_int failed;         // a worker could not set up
  atomic_bool stop;
  atomic_bool measuring;  // latencies are recorded
  atomic_uint_fast64_t next_new_id;  // source of fresh ids for create and batch
  pthread_mutex_t error_lock;
  char first_error[512];  // the first failed operation's message
};

struct Worker {
  struct Shared* shared;
  int index;
  struct Counters counters;
  uint32_t* latency;  // kBuckets counts, read once the worker has ended
};

static void die(const char* message) {
  fprintf(stderr, "dbceiling: %s\n", message);
  exit(1);
}

static uint64_t monotonicNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// The latency, in ms, under which fraction `q` of the recorded operations of
// all `n` workers ended; -1 when none was recorded.
static double latencyQuantile(const struct Worker* ws, int n, double q) {
  uint64_t total = 0;
  for (int i = 0; i < n; i++) {
    for (int b = 0; b < kBuckets; b++) total += ws[i].latency[b];
  }
  if (total == 0) return -1;
  const uint64_t rank = (uint64_t)(q * (double)(total - 1)) + 1;
  uint64_t seen = 0;
  for (int b = 0; b < kBuckets; b++) {
    for (int i = 0; i < n; i++) seen += ws[i].latency[b];
    if (seen >= rank) return (double)(b + 1) * kBucketNs / 1e6;
  }
  return (double)kBuckets * kBucketNs / 1e6;
}

static double monotonicSeconds(void) { return (double)monotonicNs() / 1e9; }

static void sleepSeconds(double s) {
  struct timespec ts = {.tv_sec = (time_t)s, .tv_nsec = (long)((s - (double)(time_t)s) * 1e9)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// utime + stime of process `pid` in clock ticks, or -1 when unreadable.
static long long processTicks(int pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = fopen(path, "r");
  if (f == NULL) return -1;
  char buf[4096];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The command name is in parentheses and may hold blanks: start after the last ')'.
  char* p = strrchr(buf, ')');
  if (p == NULL) return -1;
  p += 2;  // ") " then field 3 (state)
  unsigned long long utime = 0, stime = 0;
  // Fields 3..13 skipped, then 14 utime and 15 stime.
  if (sscanf(p, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) {
    return -1;
  }
  return (long long)(utime + stime);
}

static double ownCPUSeconds(void) {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void recordError(struct Shared* sh, const char* what, const char* message, unsigned code) {
  pthread_mutex_lock(&sh->error_lock);
  if (sh->first_error[0] == '\0') {
    snprintf(sh->first_error, sizeof sh->first_error, "%s: %u %s", what, code, message);
  }
  pthread_mutex_unlock(&sh->error_lock);
}

static MYSQL* connectDB(const struct Options* o) {
  MYSQL* db = mysql_init(NULL);
  if (db == NULL) return NULL;
  const char* charset = "utf8mb4";
  mysql_options(db, MYSQL_SET_CHARSET_NAME, charset);
  if (mysql_real_connect(db, o->host, o->user, o->password, o->database, o->port, NULL, 0) ==
      NULL) {
    fprintf(stderr, "dbceiling: connect to %s:%u: %s\n", o->host, o->port, mysql_error(db));
    mysql_close(db);
    return NULL;
  }
  // Instants are written and read in UTC, as the service does.
  if (mysql_query(db, "SET time_zone = '+00:00'") != 0) {
    fprintf(stderr, "dbceiling: set time zone: %s\n", mysql_error(db));
    mysql_close(db);
    return NULL;
  }
  return db;
}

static MYSQL_STMT* prepare(MYSQL* db, const char* text) {
  MYSQL_STMT* st = mysql_stmt_init(db);
  if (st == NULL) return NULL;
  if (mysql_stmt_prepare(st, text, strlen(text)) != 0) {
    fprintf(stderr, "dbceiling: prepare: %s\n", mysql_stmt_error(st));
    mysql_stmt_close(st);
    return NULL;
  }
  return st;
}

// Destinations of one row of either SELECT, bound once.
struct Row {
  char id[kIDLen + 1];
  char title[256 * 4];
  signed char completed;
  MYSQL_TIME due_at;
  char content[65536];
  long long sort_order;
  MYSQL_TIME created_at;
  MYSQL_TIME updated_at;
  unsigned long len[8];
  my_bool is_null[8];
  my_bool error[8];
  MYSQL_BIND bind[8];
};

static void bindRow(struct Row* r) {
  memset(r->bind, 0, sizeof r->bind);
  struct {
    enum enum_field_types type;
    void* buf;
    unsigned long cap;
  } cols[8] = {
      {MYSQL_TYPE_STRING, r->id, sizeof r->id},
      {MYSQL_TYPE_STRING, r->title, sizeof r->title},
      {MYSQL_TYPE_TINY, &r->completed, sizeof r->completed},
      {MYSQL_TYPE_DATE, &r->due_at, sizeof r->due_at},
      {MYSQL_TYPE_STRING, r->content, sizeof r->content},
      {MYSQL_TYPE_LONGLONG, &r->sort_order, sizeof r->sort_order},
      {MYSQL_TYPE_DATETIME, &r->created_at, sizeof r->created_at},
      {MYSQL_TYPE_DATETIME, &r->updated_at, sizeof r->updated_at},
  };
  for (int i = 0; i < 8; i++) {
    r->bind[i].buffer_type = cols[i].type;
    r->bind[i].buffer = cols[i].buf;
    r->bind[i].buffer_length = cols[i].cap;
    r->bind[i].length = &r->len[i];
    r->bind[i].is_null = &r->is_null[i];
    r->bind[i].error = &r->error[i];
  }
}

// Executes a prepared SELECT and reads every row; returns the row count, or
// -1 after recording the error.
static long runSelect(struct Shared* sh, MYSQL_STMT* st, struct Row* row) {
  if (mysql_stmt_execute(st) != 0) {
    recordError(sh, "select", mysql_stmt_error(st), mysql_stmt_errno(st));
    return -1;
  }
  if (mysql_stmt_bind_result(st, row->bind) != 0) {
    recordError(sh, "bind result", mysql_stmt_error(st), mysql_stmt_errno(st));
    mysql_stmt_free_result(st);
    return -1;
  }
  long rows = 0;
  int rc;
  while ((rc = mysql_stmt_fetch(st)) == 0 || rc == MYSQL_DATA_TRUNCATED) rows++;
  if (rc != MYSQL_NO_DATA) {
    recordError(sh, "fetch", mysql_stmt_error(st), mysql_stmt_errno(st));
    mysql_stmt_free_result(st);
    return -1;
  }
  mysql_stmt_free_result(st);
  return rows;
}

// Parameters of the insert-or-update, bound once; the values change per call.
struct UpsertParams {
  char id[kIDLen + 1];
  unsigned long id_len;
  char title[128];
  unsigned long title_len;
  signed char completed;
  char due_at[16];
  unsigned long due_at_len;
  my_bool due_at_null;
  char content[256];
  unsigned long content_len;
  long long sort_order;
  char created_at[40];
  unsigned long created_at_len;
  char updated_at[40];
  unsigned long updated_at_len;
  MYSQL_BIND bind[8];
};

static void bindUpsert(struct UpsertParams* p) {
  memset(p->bind, 0, sizeof p->bind);
  p->bind[0] = (MYSQL_BIND){.buffer_type = MYSQL_TYPE_STRING, .buffer = p->id, .length = &p->id_len};
  p->bind[1] =
      (MYSQL_BIND){.buffer_type = MYSQL_TYPE_STRING, .buffer = p->title, .length = &p->title_len};
  p->bind[2] = (MYSQL_BIND){.buffer_type = MYSQL_TYPE_TINY, .buffer = &p->completed};
  p->bind[3] = (MYSQL_BIND){.buffer_type = MYSQL_TYPE_STRING,
                            .buffer = p->due_at,
                            .length = &p->due_at_len,
                            .is_null = &p->due_at_null};
  p->bind[4] = (MYSQL_BIND){
      .buffer_type = MYSQL_TYPE_STRING, .buffer = p->content, .length = &p->content_len};
  p->bind[5] = (MYSQL_BIND){.buffer_type = MYSQL_TYPE_LONGLONG, .buffer = &p->sort_order};
  p->bind[6] = (MYSQL_BIND){
      .buffer_type = MYSQL_TYPE_STRING, .buffer = p->created_at, .length = &p->created_at_len};
  p->bind[7] = (MYSQL_BIND){
      .buffer_type = MYSQL_TYPE_STRING, .buffer = p->updated_at, .length = &p->updated_at_len};
}

static void setText(char* dst, size_t cap, unsigned long* len, const char* text) {
  snprintf(dst, cap, "%s", text);
  *len = (unsigned long)strlen(dst);
}

// The instant now in UTC as the service sends it: "YYYY-MM-DD HH:MM:SS.fffffffff"
// (fraction without trailing zeros, left out when zero). Returns Unix milliseconds.
static long long nowText(char* dst, size_t cap, unsigned long* len) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  gmtime_r(&ts.tv_sec, &tm);
  int n = snprintf(dst, cap, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                   tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (ts.tv_nsec != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, "%09ld", ts.tv_nsec);
    int digits = 9;
    while (digits > 0 && frac[digits - 1] == '0') digits--;
    n += snprintf(dst + n, cap - (size_t)n, ".%.*s", digits, frac);
  }
  *len = (unsigned long)n;
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// A new todo with a fresh id, as the service saves one created with a title
// only: not completed, no due date, empty content, sort order = creation ms.
static void fillNewTodo(struct Shared* sh, struct UpsertParams* p, const char* title) {
  uint64_t n = atomic_fetch_add(&sh->next_new_id, 1);
  p->id_len = (unsigned long)snprintf(p->id, sizeof p->id, "%018" PRIu64, n);
  setText(p->title, sizeof p->title, &p->title_len, title);
  p->completed = 0;
  p->due_at_null = 1;
  p->due_at_len = 0;
  setText(p->content, sizeof p->content, &p->content_len, "");
  p->sort_order = nowText(p->created_at, sizeof p->created_at, &p->created_at_len);
  memcpy(p->updated_at, p->created_at, sizeof p->updated_at);
  p->updated_at_len = p->created_at_len;
}

// An edit of an existing todo, as a PUT of a full todo saves it.
static void fillUpdate(struct UpsertParams* p, const char* id, long long sort_order) {
  setText(p->id, sizeof p->id, &p->id_len, id);
  setText(p->title, sizeof p->title, &p->title_len, "Updated in the benchmark");
  p->completed = 1;
  p->due_at_null = 0;
  setText(p->due_at, sizeof p->due_at, &p->due_at_len, "2025-07-01");
  setText(p->content, sizeof p->content, &p->content_len, "Edited by the benchmark's update scenario.");
  p->sort_order = sort_order;
  nowText(p->created_at, sizeof p->created_at, &p->created_at_len);
  memcpy(p->updated_at, p->created_at, sizeof p->updated_at);
  p->updated_at_len = p->created_at_len;
}

static bool runUpsert(struct Shared* sh, MYSQL_STMT* st) {
  if (mysql_stmt_execute(st) != 0) {
    recordError(sh, "upsert", mysql_stmt_error(st), mysql_stmt_errno(st));
    return false;
  }
  return true;
}

static bool runQuery(struct Shared* sh, MYSQL* db, const char* text) {
  if (mysql_query(db, text) != 0) {
    recordError(sh, text, mysql_error(db), mysql_errno(db));
    return false;
  }
  return true;
}

static void* workerMain(void* arg) {
  struct Worker* w = arg;
  struct Shared* sh = w->shared;
  const char* sc = sh->opt.scenario;
  bool is_select = strcmp(sc, "list") == 0 || strcmp(sc, "get") == 0;

  MYSQL* db = connectDB(&sh->opt);
  MYSQL_STMT* st = NULL;
  if (db != NULL) st = prepare(db, strcmp(sc, "list") == 0 ? kSelectAll
                                   : strcmp(sc, "get") == 0 ? kSelectOne
                                                            : kUpsert);
  if (st == NULL) {
    atomic_store(&sh->failed, 1);
    if (db != NULL) mysql_close(db);
    return NULL;
  }

  struct Row* row = calloc(1, sizeof *row);
  struct UpsertParams* up = calloc(1, sizeof *up);
  if (row == NULL || up == NULL) die("out of memory");
  bindRow(row);
  bindUpsert(up);

  // The SELECT by id has one parameter: the id.
  char get_id[kIDLen + 1];
  unsigned long get_id_len = 0;
  MYSQL_BIND get_bind = {.buffer_type = MYSQL_TYPE_STRING, .buffer = get_id, .length = &get_id_len};
  bool bound = true;
  if (strcmp(sc, "get") == 0) {
    bound = mysql_stmt_bind_param(st, &get_bind) == 0;
  } else if (!is_select) {
    bound = mysql_stmt_bind_param(st, up->bind) == 0;
  }
  if (!bound) {
    fprintf(stderr, "dbceiling: bind: %s\n", mysql_stmt_error(st));
    atomic_store(&sh->failed, 1);
  }

  // Each connection walks the ids from its own starting point.
  size_t cursor = sh->id_count == 0 ? 0 : ((size_t)w->index * 7919u) % sh->id_count;
  atomic_fetch_add(&sh->ready, 1);

  while (bound && !atomic_load_explicit(&sh->stop, memory_order_relaxed)) {
    const uint64_t began = monotonicNs();
    bool ok = true;
    if (strcmp(sc, "list") == 0) {
      ok = runSelect(sh, st, row) >= 0;
    } else if (strcmp(sc, "get") == 0) {
      setText(get_id, sizeof get_id, &get_id_len, sh->ids[cursor]);
      cursor = (cursor + 1) % sh->id_count;
      ok = runSelect(sh, st, row) >= 0;
    } else if (strcmp(sc, "create") == 0) {
      fillNewTodo(sh, up, "Created by the benchmark");
      ok = runUpsert(sh, st);
    } else if (strcmp(sc, "update") == 0) {
      fillUpdate(up, sh->ids[cursor], (long long)cursor + 1);
      cursor = (cursor + 1) % sh->id_count;
      ok = runUpsert(sh, st);
    } else {  // batch
      ok = runQuery(sh, db, "START TRANSACTION");
      for (int i = 0; ok && i < kBatchSize; i++) {
        fillNewTodo(sh, up, "Batch todo from the benchmark");
        up->sort_order = i + 1;  // list positions become the sort order
        ok = runUpsert(sh, st);
      }
      if (ok) {
        ok = runQuery(sh, db, "COMMIT");
      } else {
        mysql_query(db, "ROLLBACK");
      }
    }
    if (ok) {
      atomic_fetch_add_explicit(&w->counters.ops, 1, memory_order_relaxed);
      if (atomic_load_explicit(&sh->measuring, memory_order_relaxed)) {
        const uint64_t bucket = (monotonicNs() - began) / kBucketNs;
        w->latency[bucket < kBuckets ? bucket : kBuckets - 1]++;
      }
    } else {
      atomic_fetch_add_explicit(&w->counters.errors, 1, memory_order_relaxed);
      // A lost connection cannot be worked around here: stop this worker.
      unsigned code = mysql_errno(db);
      if (code == 2006 || code == 2013) break;
    }
  }

  free(row);
  free(up);
  mysql_stmt_close(st);
  mysql_close(db);
  return NULL;
}

// Reads the ids present in the table, for get and update.
static size_t loadIDs(const struct Options* o, char (*ids)[kIDLen + 1]) {
  MYSQL* db = connectDB(o);
  if (db == NULL) exit(1);
  if (mysql_query(db, "SELECT id FROM todos ORDER BY id") != 0) {
    fprintf(stderr, "dbceiling: read ids: %s\n", mysql_error(db));
    exit(1);
  }
  MYSQL_RES* res = mysql_store_result(db);
  size_t n = 0;
  MYSQL_ROW r;
  while (res != NULL && n < kMaxIDs && (r = mysql_fetch_row(res)) != NULL) {
    snprintf(ids[n++], kIDLen + 1, "%s", r[0]);
  }
  mysql_free_result(res);
  mysql_close(db);
  return n;
}

static uint64_t sumOps(struct Worker* ws, int n, bool errors) {
  uint64_t s = 0;
  for (int i = 0; i < n; i++) {
    s += atomic_load(errors ? &ws[i].counters.errors : &ws[i].counters.ops);
  }
  return s;
}

static void usage(void) {
  fprintf(stderr,
          "usage: dbceiling --scenario list|get|create|update|batch [--host H] [--port P]\n"
          "                 [--user U] [--password PW] [--database DB] [--connections N]\n"
          "                 [--warmup S] [--duration S] [--cpu-pid PID]\n");
  exit(2);
}

int main(int argc, char** argv) {
  struct Options o = {.host = "127.0.0.1",
                      .port = 3306,
                      .user = "root",
                      .password = "908172",
                      .database = "quorrel",
                      .scenario = NULL,
                      .connections = 16,
                      .warmup_s = 1,
                      .duration_s = 4,
                      .cpu_pid = 0};
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (i + 1 >= argc) usage();
    const char* v = argv[++i];
    if (strcmp(a, "--host") == 0) o.host = v;
    else if (strcmp(a, "--port") == 0) o.port = (unsigned)atoi(v);
    else if (strcmp(a, "--user") == 0) o.user = v;
    else if (strcmp(a, "--password") == 0) o.password = v;
    else if (strcmp(a, "--database") == 0) o.database = v;
    else if (strcmp(a, "--scenario") == 0) o.scenario = v;
    else if (strcmp(a, "--connections") == 0) o.connections = atoi(v);
    else if (strcmp(a, "--warmup") == 0) o.warmup_s = atof(v);
    else if (strcmp(a, "--duration") == 0) o.duration_s = atof(v);
    else if (strcmp(a, "--cpu-pid") == 0) o.cpu_pid = atoi(v);
    else usage();
  }
  const char* known[] = {"list", "get", "create", "update", "batch"};
  bool found = false;
  for (size_t i = 0; o.scenario != NULL && i < sizeof known / sizeof known[0]; i++) {
    found = found || strcmp(o.scenario, known[i]) == 0;
  }
  if (!found || o.connections < 1 || o.duration_s <= 0 || o.warmup_s < 0) usage();

  if (mysql_library_init(0, NULL, NULL) != 0) die("cannot initialise the client library");

  static struct Shared sh;
  sh.opt = o;
  pthread_mutex_init(&sh.error_lock, NULL);
  // Fresh ids after every id the service or this program could have issued so
  // far, increasing, so that inserts land at the end of the primary key as
  // the service's time-based ids do.
  atomic_store(&sh.next_new_id, (uint64_t)900000000000000000ull + (uint64_t)time(NULL) * 100000ull);
  if (strcmp(o.scenario, "get") == 0 || strcmp(o.scenario, "update") == 0) {
    sh.ids = calloc(kMaxIDs, sizeof *sh.ids);
    if (sh.ids == NULL) die("out of memory");
    sh.id_count = loadIDs(&o, sh.ids);
    if (sh.id_count == 0) die("the todos table is empty: seed it first");
  }

  size_t ws_bytes = (size_t)o.connections * sizeof(struct Worker);
  struct Worker* ws = aligned_alloc(_Alignof(struct Worker), ws_bytes);
  pthread_t* th = calloc((size_t)o.connections, sizeof *th);
  if (ws == NULL || th == NULL) die("out of memory");
  memset(ws, 0, ws_bytes);
  for (int i = 0; i < o.connections; i++) {
    ws[i].shared = &sh;
    ws[i].index = i;
    ws[i].latency = calloc(kBuckets, sizeof *ws[i].latency);
    if (ws[i].latency == NULL) die("out of memory");
    if (pthread_create(&th[i], NULL, workerMain, &ws[i]) != 0) die("cannot start a thread");
  }
  while (atomic_load(&sh.ready) + atomic_load(&sh.failed) < o.connections) {
    if (atomic_load(&sh.failed)) break;
    sleepSeconds(0.005);
  }
  if (atomic_load(&sh.failed)) {
    atomic_store(&sh.stop, true);
    for (int i = 0; i < o.connections; i++) pthread_join(th[i], NULL);
    die("a connection could not be set up");
  }

  sleepSeconds(o.warmup_s);
  uint64_t ops0 = sumOps(ws, o.connections, false);
  uint64_t err0 = sumOps(ws, o.connections, true);
  long long ticks0 = o.cpu_pid > 0 ? processTicks(o.cpu_pid) : -1;
  double cpu0 = ownCPUSeconds();
  double t0 = monotonicSeconds();
  atomic_store(&sh.measuring, true);
  sleepSeconds(o.duration_s);
  atomic_store(&sh.measuring, false);
  uint64_t ops1 = sumOps(ws, o.connections, false);
  uint64_t err1 = sumOps(ws, o.connections, true);
  long long ticks1 = o.cpu_pid > 0 ? processTicks(o.cpu_pid) : -1;
  double cpu1 = ownCPUSeconds();
  double t1 = monotonicSeconds();
  atomic_store(&sh.stop, true);
  for (int i = 0; i < o.connections; i++) pthread_join(th[i], NULL);

  double seconds = t1 - t0;
  uint64_t ops = ops1 - ops0;
  uint64_t errors = err1 - err0;
  double per_op = ops > 0 ? 1e6 / (double)ops : 0;
  int statements = strcmp(o.scenario, "batch") == 0 ? kBatchSize + 2 : 1;
  printf("DBCEILING scenario=%s connections=%d seconds=%.3f ops=%" PRIu64
         " ops_per_s=%.1f statements_per_s=%.1f errors=%" PRIu64 " client_cpu_us_per_op=%.1f",
         o.scenario, o.connections, seconds, ops, (double)ops / seconds,
         (double)ops * statements / seconds, errors, (cpu1 - cpu0) * per_op);
  if (ticks0 >= 0 && ticks1 >= 0) {
    double db_s = (double)(ticks1 - ticks0) / (double)sysconf(_SC_CLK_TCK);
    printf(" db_cpu_us_per_op=%.1f", db_s * per_op);
  }
  const double p50 = latencyQuantile(ws, o.connections, 0.50);
  const double p99 = latencyQuantile(ws, o.connections, 0.99);
  if (p50 >= 0) printf(" p50_ms=%.2f p99_ms=%.2f", p50, p99);
  printf("\n");
  if (sh.first_error[0] != '\0') fprintf(stderr, "dbceiling: first error: %s\n", sh.first_error);
  for (int i = 0; i < o.connections; i++) free(ws[i].latency);
  free(ws);
  free(th);
  free(sh.ids);
  mysql_library_end();
  return 0;
}
