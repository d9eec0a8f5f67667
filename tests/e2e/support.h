#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorrel::platform::sql {
class Db;
}  // namespace quorrel::platform::sql

namespace quorrel::e2e {

using namespace std::chrono_literals;

// A TCP port on 127.0.0.1 that nothing listens on, for a server to bind;
// 0 when none was found. It lies below the kernel's ephemeral range, so no
// client connection takes it meanwhile, and this process holds a lock on it
// until it exits (shared with scripts/ports.sh), so no other test or script
// chooses it.
uint16_t FreePort();

// A socket listening on 127.0.0.1 at a free port, which it sets; its
// descriptor, or -1. It accepts connections into its backlog and never
// answers: a silent server, or a port in use.
int ListenOnLoopback(uint16_t& port);

// A socket connected to 127.0.0.1:`port` (blocking, close-on-exec); its
// descriptor, or -1 when nothing accepts there.
int ConnectLoopback(uint16_t port);

// Whether the suites run against a locked-down service: QUORREL_TEST_SECURE
// set to anything but "" or "0". Then StartServer gives every server a
// certificate and a token file made by this process, Connection speaks TLS
// (and so every HTTPClient and Request), and HTTPClient::Do sends a token
// that may write.
bool SecureMode();

// The header line, CRLF included, that carries the write token in secure
// mode, for requests written byte by byte; "" otherwise.
std::string CredentialsLine();

// A client connection to 127.0.0.1:`port`, as the suites' clients make it:
// plain TCP, or in secure mode TLS over it (the server's certificate is not
// checked). The socket is non-blocking: Read and Write never wait, Wait and
// the calls that say so do. Closed when destroyed. Not thread-safe.
class Connection {
 public:
  // Connects and, in secure mode, completes the handshake within `timeout`;
  // nullptr when nothing accepts there or the handshake fails, with errno
  // telling which (EPROTO: the handshake).
  static std::unique_ptr<Connection> Open(uint16_t port, std::chrono::milliseconds timeout = 15s);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Waits up to `timeout` (negative: without end) for the socket to be
  // ready for `events` (POLLIN, POLLOUT); the poll(2) events that came.
  // Bytes already decrypted and not yet read count as POLLIN. A TLS record
  // that holds no data (a session ticket) makes it POLLIN with nothing to
  // Read.
  short Wait(short events, std::chrono::milliseconds timeout);
  // Reads what has arrived: how many bytes, 0 at the end of the connection
  // (or when it failed), -1 when there is nothing to read now.
  ssize_t Read(char* buf, std::size_t size);
  // Writes what fits now: how many bytes were taken, 0 when none fit, -1
  // when the connection failed.
  ssize_t Write(std::string_view bytes);
  // Writes all of `bytes`, waiting as long as that takes; false when the
  // connection failed.
  bool WriteAll(std::string_view bytes);

  // Whether the server's process has read every byte written here: none
  // waits in this end's send queue, nor in the receive queue of the
  // server's end (on loopback, from /proc/net/tcp). Once true it stays so
  // until more is written.
  bool Delivered() const;

  enum class Got { kBytes, kEnd, kTimeout };
  // Appends to `into` what has arrived, waiting until `deadline` for at
  // least one byte.
  Got ReadUntil(std::string& into, std::chrono::steady_clock::time_point deadline);

  // Ends the connection: in secure mode with TLS's closing alert first; with
  // `reset`, by a reset instead (no alert, no FIN), which also leaves no
  // TIME_WAIT entry behind.
  void Close(bool reset = false);

 private:
  Connection(int fd, void* ssl) : fd_(fd), ssl_(ssl) {}
  int fd_;
  void* ssl_;  // SSL*, or nullptr for plain TCP
};

// The server binary under test, started with a given environment. Its
// standard error is collected line by line. Killed when destroyed.
class ServerProcess {
 public:
  // `env` adds to (or, with an empty value, removes from) this process's
  // environment.
  explicit ServerProcess(const std::map<std::string, std::string>& env);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until a line containing `text` was logged; false on time-out or exit.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = 30s);
  // Waits until the process ends; its exit status, or nullopt on time-out.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = 30s);
  std::vector<std::string> Lines();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
  std::optional<int> status_;
  std::vector<uint16_t> listeners_;  // whose answers are recorded while it runs
};

struct HTTPResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // The header's value, or "" when absent.
  std::string Header(const std::string& lower_name) const;
};

// A keep-alive HTTP/1.1 client on one Connection to 127.0.0.1:port. An
// answer that has not come within `timeout` counts as none.
class HTTPClient {
 public:
  explicit HTTPClient(uint16_t port, std::chrono::milliseconds timeout = 60s);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends one request (in secure mode with the write token, unless
  // `headers` name an Authorization) and reads its answer; reconnects when
  // the server closed the connection (but never sends a request again once
  // it may have been served: after a time-out, or with a partial answer).
  // Fails the calling test on a broken or missing answer, and then returns
  // status 0.
  HTTPResponse Do(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Sends raw bytes and reads one answer.
  std::optional<HTTPResponse> Raw(const std::string& bytes);
  // Sends raw bytes (connecting first when needed); false on failure.
  bool Send(const std::string& bytes);
  // Reads one answer to what was sent.
  std::optional<HTTPResponse> Read();
  // Closes the connection; with `reset`, by a reset instead of a FIN, which
  // leaves no TIME_WAIT entry behind.
  void Close(bool reset = false);

 private:
  bool connect();
  std::optional<HTTPResponse> readResponse(bool head);
  uint16_t port_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Connection> conn_;
  std::string buf_;
  bool timed_out_ = false;  // the last read ended by the time-out
  bool got_bytes_ = false;  // the last read got part of an answer
  std::string sent_;        // the start of what Send sent since the last answer
};

// One request on a fresh connection.
HTTPResponse Request(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body = "");

// The test MariaDB: QUORREL_TEST_MYSQL_DSN names a server (and no database).
// Empty when unset.
std::string TestServerDSN();
// A data-source name for database `name` on the test server.
std::string DSNFor(const std::string& server_dsn, const std::string& name);
// Creates a database with a fresh name on the test server and returns it.
std::string CreateDatabase(const std::string& server_dsn, const std::string& prefix);
void DropDatabase(const std::string& server_dsn, const std::string& name);
// Runs SQL statements as the test server's user; fails the test on error.
void ExecSQL(const std::string& dsn, const std::string& statement);
// Every todo's title by identifier, as `db` reads the table; nothing when
// the query fails.
std::optional<std::map<std::string, std::string>> TitlesByID(platform::sql::Db& db);

// Calls `probe` every `every` until it holds or `timeout` has passed; what
// it answered last.
template <class F>
bool Eventually(F&& probe, std::chrono::milliseconds timeout = 15s, std::chrono::milliseconds every = 50ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (probe()) return true;
    std::this_thread::sleep_for(every);
  }
  return probe();
}

// Starts the server with `env` on database `db_dsn` and a free port and
// expects start-up to fail: exit status 1, the last line logged ending in
// " " + `want`. Fails the calling test otherwise; returns every line logged.
std::vector<std::string> ExpectFailedStart(const std::string& db_dsn, std::map<std::string, std::string> env,
                                           const std::string& want);

// A directory of its own for a test's files (credentials, certificates),
// removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string name = (std::filesystem::temp_directory_path() / "quorrel-e2e-XXXXXX").string();
    if (::mkdtemp(name.data()) != nullptr) path_ = name;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path() const { return path_.string(); }
  // Writes `text` to the file `name` (replacing it whole, as an editor or a
  // deployment would) and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::filesystem::path file = path_ / name;
    const std::filesystem::path next = path_ / (name + ".new");
    std::ofstream(next) << text;
    std::filesystem::rename(next, file);
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// Waits (up to 10 s) until 127.0.0.1:port accepts connections.
bool WaitListening(uint16_t port);

// Starts a server with `env` plus a fresh database of the test MariaDB and a
// free port (in secure mode also the certificate and token file, unless
// `env` names others), and waits until it serves. Skips the calling test
// when no test MariaDB is configured.
struct RunningServer {
  std::string db;
  std::string dsn;
  uint16_t port = 0;
  std::unique_ptr<ServerProcess> process;
  std::string server_dsn;  // where `db` is dropped at the end; none: kept
  ~RunningServer();
};
std::unique_ptr<RunningServer> StartServer(std::map<std::string, std::string> env = {});

// A fixture that starts a server with `env` for each test, as StartServer
// does, and keeps a client of it; its tests skip without a test MariaDB.
class ServerTest : public ::testing::Test {
 protected:
  explicit ServerTest(std::map<std::string, std::string> env = {}) : env_(std::move(env)) {}
  void SetUp() override;
  HTTPResponse Do(const std::string& method, const std::string& target, const std::string& body = "",
                  const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return client_->Do(method, target, body, headers);
  }

  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<HTTPClient> client_;

 private:
  std::map<std::string, std::string> env_;
};
// The same on the database server `server_dsn` (a data-source name without a
// database); the database is dropped at the end only with `drop_db`.
std::unique_ptr<RunningServer> StartServerOn(const std::string& server_dsn, std::map<std::string, std::string> env,
                                             bool drop_db);

// A second server process on the database of `first`, at a free port that
// it sets in `port`, once it serves; nullptr (and the calling test fails)
// when it does not start.
std::unique_ptr<ServerProcess> StartSecondInstance(const RunningServer& first, uint16_t& port);

// Path of the server binary under test.
std::string ServerBinary();

// A server's log from the first line a sanitizer wrote (ASan, UBSan, TSan
// reports) to its end; empty when there is none.
std::vector<std::string> SanitizerReports(ServerProcess& process);

// A MariaDB server of its own in a temporary folder, started with
// scripts/mariadb on a free port and removed when destroyed. For tests that
// stop, kill and restart the database under a running service.
class PrivateMariaDB {
 public:
  // Starts it; check ok().
  PrivateMariaDB();
  ~PrivateMariaDB();
  PrivateMariaDB(const PrivateMariaDB&) = delete;
  PrivateMariaDB& operator=(const PrivateMariaDB&) = delete;

  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // A data-source name for the server, without a database, as user root
  // with the script's password.
  std::string ServerDSN() const;
  // Starts it again (after Stop or Kill); true once it answers.
  bool Start();
  // Shuts it down cleanly and waits until it has gone.
  bool Stop();
  // Kills mariadbd with SIGKILL and waits until it has gone.
  bool Kill();

 private:
  std::string script_, dir_;
  uint16_t port_ = 0;
  bool ok_ = false;
};

// Raises this process's soft limit of open files to its hard limit; returns
// the new limit.
uint64_t RaiseOpenFileLimit();

}  // namespace quorrel::e2e
