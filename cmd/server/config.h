#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/platform/auth/authenticator.h"
#include "internal/platform/http/server.h"

namespace quorrel::server {

// The data-source name used when QUORREL_MYSQL_DSN is empty or unset: user
// root on the MySQL server at 127.0.0.1:3306, database quorrel, date columns
// read as instants. Its password is a configuration default that every
// deployment replaces by setting QUORREL_MYSQL_DSN; it is never logged.
inline constexpr std::string_view kDefaultMySQLDSN =
    "root:908172@tcp(127.0.0.1:3306)/quorrel?parseTime=true";
inline constexpr std::string_view kDefaultHTTPAddr = ":8080";

// Connections to MySQL when QUORREL_MYSQL_POOL_SIZE is unset, on a host
// that lets the process use `cpus` CPUs: 16 on one CPU, 64 from two on.
// Each connection has a worker thread to wait on it, so this is also the
// number of database requests in flight at once. From two CPUs on, 64
// requests in flight keep a database 1 ms away as busy as 64 direct clients,
// and on loopback they cost less CPU per request than 16 and end the tail
// of requests queued for a worker (bench/README.md); one CPU gains nothing
// from more. 64 keeps two instances inside MariaDB's default
// max_connections (151).
std::size_t defaultMySQLPoolSize(std::size_t cpus);
inline constexpr std::size_t kDefaultMinMySQLPoolSize = 16;
inline constexpr std::size_t kDefaultMaxMySQLPoolSize = 64;
inline constexpr std::size_t kMaxMySQLPoolSize = 1000;

// The configuration, read from the environment; an empty variable counts as
// unset and gives the default.
std::string mysqlDSN();   // QUORREL_MYSQL_DSN
std::string httpAddr();   // QUORREL_HTTP_ADDR, "host:port"
std::string staticDir();  // QUORREL_STATIC_DIR; empty: no web application
// QUORREL_BODY_BUDGET: the request-body bytes buffered at once, a whole
// number of bytes, or of KiB, MiB or GiB with that suffix ("256MiB"); unset,
// 256 MiB. Fails, naming the variable, for any other text or zero.
[[nodiscard]] base::Result<std::size_t> bodyBudget();
// QUORREL_HEAD_BUDGET: the bytes of unfinished request heads buffered at
// once beyond a few KiB of each, in the form of QUORREL_BODY_BUDGET; unset,
// 64 MiB.
[[nodiscard]] base::Result<std::size_t> headBudget();
// QUORREL_HEAD_TIMEOUT, QUORREL_BODY_TIMEOUT, QUORREL_WRITE_TIMEOUT and
// QUORREL_BODY_BUDGET_WAIT, durations such as "60s": how long a request head
// may take to arrive, a body or an answer may stand still, and a body may
// wait for budget; unset, 60 s, 60 s, 60 s and 10 s. QUORREL_BODY_MIN_RATE,
// in the form of QUORREL_BODY_BUDGET (a number of bytes a second): the
// least average rate of a body after its first body time-out; unset, 1 KiB,
// 0 for none. Fails, naming the variable, for a value that is not a
// duration (or a size), or a zero time-out.
[[nodiscard]] base::Result<platform::http::Timeouts> connectionTimeouts();
// QUORREL_COMPRESSION, on unless 0, false or off (1, true and on are
// accepted too): answers are gzip-coded for clients whose Accept-Encoding
// accepts gzip. Fails, naming the variable, for any other value.
[[nodiscard]] base::Result<bool> compression();
// QUORREL_SCHED_SLICE: the time slice every thread of the server asks of the
// kernel, a duration from 100us to 100ms, or 0 to leave the kernel's own
// (3 ms); unset, kDefaultTimeSlice. Fails, naming the variable, otherwise.
[[nodiscard]] base::Result<std::chrono::nanoseconds> timeSlice();
// A thread woken while every CPU of a busy server runs waits for a running
// thread's slice to end: with the kernel's 3 ms, a get's p99 was 7 times
// its p50 on 4 busy cores, with 500us 3.5 times, for 5 % fewer answers a
// second there; on 1 and 2 cores it cost nothing (bench/README.md).
inline constexpr std::chrono::nanoseconds kDefaultTimeSlice = std::chrono::microseconds(500);
inline constexpr std::size_t kMaxIOThreads = 1024;
inline constexpr std::size_t kMaxListReads = 1000;

// Plain list reads at once when QUORREL_LIST_READS is unset: half the CPUs,
// at least one. Every read a caller can join instead of beginning its own
// saves the CPU of a read, which a small host needs most (on 2 CPUs with the
// database beside it, 2 reads cost 24 % more CPU per list than 1); with more
// CPUs, or the database far away, overlapping reads shorten the wait
// (bench/README.md).
std::size_t defaultListReads(std::size_t cpus);

// How many threads and reads the server runs, each a whole number (an error
// naming the variable and the value otherwise).
struct Sizing {
  // QUORREL_IO_THREADS, 1 to kMaxIOThreads: the threads that read and write
  // connections, for plain HTTP as for TLS; unset, one per CPU available.
  std::size_t io_threads = 1;
  // QUORREL_MYSQL_POOL_SIZE, 1 to kMaxMySQLPoolSize: connections to MySQL;
  // unset, defaultMySQLPoolSize.
  std::size_t pool = kDefaultMinMySQLPoolSize;
  // QUORREL_WORKERS, 1 to kMaxMySQLPoolSize: the threads that run handlers
  // which wait on the database; unset, the pool size (each holds at most one
  // connection at a time).
  std::size_t workers = kDefaultMinMySQLPoolSize;
  // QUORREL_LIST_READS, 1 to kMaxListReads: list reads without a condition
  // that run at once; unset, defaultListReads.
  std::size_t list_reads = 1;
};
// The sizes for a process that may use `cpus` CPUs.
[[nodiscard]] base::Result<Sizing> sizing(std::size_t cpus);
// The sizes for this process, with the CPUs platform::host::AvailableCPUs counts.
[[nodiscard]] base::Result<Sizing> sizing();

// How long the trash keeps a deleted todo when QUORREL_TRASH_RETENTION is
// unset: 30 days.
inline constexpr std::chrono::seconds kDefaultTrashRetention = std::chrono::hours(24 * 30);

// QUORREL_TRASH_RETENTION, a duration such as "720h" (rounded up to whole
// seconds): how long the trash keeps a deleted todo; "0" turns the trash
// off (deletions are final, and nothing of the trash is created). Unset,
// kDefaultTrashRetention. Fails, naming the variable, for a value that is
// not a duration.
[[nodiscard]] base::Result<std::chrono::seconds> trashRetention();

// The settings for running the service among others; each is off when unset.
struct Operations {
  // QUORREL_ADMIN_ADDR, "host:port" of the listener of /livez, /readyz and
  // /metrics; empty: no admin listener.
  std::string admin_addr{};
  // QUORREL_SHUTDOWN_TIMEOUT, a duration such as "20s": SIGTERM and SIGINT
  // drain the server, which exits within this time. Unset: no signal is
  // handled.
  std::optional<std::chrono::milliseconds> shutdown_timeout{};
  // QUORREL_SHUTDOWN_GRACE, part of the time-out during which the server
  // keeps serving while /readyz answers 503, so that load balancers stop
  // sending; half the time-out when unset, none when "0".
  std::chrono::milliseconds shutdown_grace{0};
  // QUORREL_ACCESS_LOG, 1, true or on (0, false or off: off): one line per
  // request on standard error.
  bool access_log = false;
};

// Reads the settings above. Fails, naming the variable, on a value that is
// not of its form: a duration that does not parse, a zero time-out, a grace longer
// than the time-out or without one, an access-log value other than
// 1/true/on/0/false/off.
[[nodiscard]] base::Result<Operations> operations();

// Access control to the todos, off unless one of these is set:
//   QUORREL_AUTH_TOKENS_FILE  a token file (NAME SCOPE SHA256HEX lines)
//   QUORREL_JWT_KEYS_FILE     public keys of signed tokens, JWKS or PEM
//   QUORREL_JWT_SECRET_FILE   the shared secret of HS256 tokens
//   QUORREL_JWT_ISSUER        the `iss` signed tokens must carry
//   QUORREL_JWT_AUDIENCE      the audience signed tokens must name
//   QUORREL_JWT_SCOPE_CLAIM   the claim of their scopes, "scope" when unset
// nullopt when no file is set (the scope claim alone turns nothing on).
// Fails, naming the variable, when the issuer or audience is given without a
// keys or secret file, or the scope claim is not a claim name.
[[nodiscard]] base::Result<std::optional<platform::auth::Sources>> accessControl();

// HTTPS for the API listener, off unless both are set:
//   QUORREL_TLS_CERT_FILE  the PEM certificate chain, the server's own first
//   QUORREL_TLS_KEY_FILE   the PEM private key of that certificate
// Fails, naming the variable missing, when only one is set.
// QUORREL_HSTS_MAX_AGE, a duration such as "8760h": with TLS, every answer
// carries `Strict-Transport-Security: max-age=<seconds>`, so that browsers
// use HTTPS only for that long; unset, none. Fails, naming the variable, for
// a value that is not a duration, or one given without TLS.
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
  std::string hsts{};  // the header's value; empty: none
};
[[nodiscard]] base::Result<std::optional<TlsFiles>> tlsFiles();

// The most streams open at once by default, whatever the descriptor limit.
inline constexpr std::size_t kMaxDefaultStreams = 100'000;

// The live stream of the list (GET /api/todos, Accept: text/event-stream):
//   QUORREL_STREAMS               on unless 0, false or off
//   QUORREL_STREAM_POLL_INTERVAL  how often the list is read while streams
//                                 are open, "250ms" by default
//   QUORREL_STREAM_HEARTBEAT      a comment line on every stream this often,
//                                 "15s" by default
//   QUORREL_STREAM_MAX            streams open at once; 503 past it. By
//                                 default half the descriptor limit, at
//                                 most kMaxDefaultStreams; 0 refuses all
//   QUORREL_STREAM_MAX_UNSENT     bytes a stream may have waiting for a slow
//                                 client before it is closed, "4MiB" by default
struct Streams {
  bool on = true;
  std::chrono::milliseconds poll_interval{250};
  std::chrono::milliseconds heartbeat{15'000};
  std::size_t max_streams = 0;
  std::size_t max_unsent = 4 * 1024 * 1024;
};
[[nodiscard]] base::Result<Streams> streams();

}  // namespace quorrel::server
