// The service among the servers that operate it, each started by the test:
// Prometheus scraping the admin listener, HAProxy routing by /readyz while
// the instances behind it restart one after the other under load, and the
// list's event stream through nginx and HAProxy as docs/operations.md
// configures them.
#include <signal.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/event_stream.h"
#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace fs = std::filesystem;

// Whether something accepts connections on 127.0.0.1:port, without failing the test.
bool Accepting(uint16_t port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The body of an HTTP/1.0 GET of `target` (read to the end of the
// connection, so that a chunked answer is never sent); empty on failure.
std::string Fetch10(uint16_t port, const std::string& target) {
  // The connection carries this one request, so the end of the answer is simply the end of the
  // stream.
  const int fd = ConnectLoopback(port);
  if (fd < 0) return "";
  // The limit holds for each read, not for the whole fetch. A read that times out returns -1 and
  // ends the loop, and what has arrived by then is still parsed below.
  const timeval limit{.tv_sec = 5, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const std::string req = "GET " + target + " HTTP/1.0\r\n\r\n";
  std::string out;
  // A short or failed write leaves the answer empty, so the search below finds no end of headers
  // and the caller gets an empty string.
  if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // The four skipped bytes are the blank line. With "HTTP/1.0 200 OK\r\n\r\nabc" the search gives
  // 15 and the body starts at 19, "abc". The status is not looked at, so an error answer's body is
  // returned like any other.
  const std::size_t body = out.find("\r\n\r\n");
  return body == std::string::npos ? "" : out.substr(body + 4);
}

// A program run with its output sent to `log`; killed when destroyed.
class Spawned {
 public:
  // Forks, and the child replaces itself with the program. argv[0] has to be a path, because execv
  // does not search PATH. If the fork fails, pid_ is -1, which Running and the destructor both
  // check for.
  Spawned(const std::vector<std::string>& argv, const fs::path& log) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Close-on-exec applies to this descriptor but not to the copies dup2 makes, so the program
      // inherits the log as its stdout and stderr and not a third time.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
      }
      // execv wants an array of mutable pointers ended by a null one. The pointers refer to the
      // strings in argv, which must stay untouched until the exec.
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  // SIGKILL cannot be caught, and the wait blocks until the process is gone, so it no longer
  // writes to its files once the destructor returns.
  ~Spawned() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // A copy would hold the same pid, and both owners would signal it and wait for it.
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;
  // Whether it still runs.
  bool Running() {
    // With WNOHANG, waitpid returns 0 while the child runs, its pid when it has ended and -1 when
    // there is no such child, so only 0 counts as running.
    int st = 0;
    return pid_ > 0 && ::waitpid(pid_, &st, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

// A directory for one test's configuration, logs and data, removed with all its contents at the
// end of the scope. The pid separates test processes, and the port number separates directories
// made by the same process.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("quorrel-ops-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(FreePort()))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    // With an error code, a removal that fails does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that cannot be opened reads as an empty string, so the failure messages that quote logs
// work even when no log was written.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(OpsStackTest, PrometheusScrapesTheRequestCounter) {
  if (::access("/usr/bin/prometheus", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prometheus";
  const uint16_t admin = FreePort();
  auto server = StartServer({{"QUORREL_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}});
  if (!server || !server->process) return;
  ASSERT_TRUE(WaitListening(admin));

  // Declared before the spawned program, so it is destroyed after it: Prometheus is gone before
  // its data directory is removed.
  TempDir dir;
  const uint16_t web = FreePort();
  // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
  // before Prometheus starts and reads it.
  std::ofstream(dir.path() / "prometheus.yml") << "global:\n"
                                                  "  scrape_interval: 1s\n"
                                                  "  scrape_timeout: 1s\n"
                                                  "scrape_configs:\n"
                                                  "  - job_name: quorrel\n"
                                                  "    static_configs:\n"
                                                  "      - targets: ['127.0.0.1:"
                                               << admin << "']\n";
  Spawned prometheus({"/usr/bin/prometheus", "--config.file=" + (dir.path() / "prometheus.yml").string(),
                      "--storage.tsdb.path=" + (dir.path() / "data").string(),
                      "--web.listen-address=127.0.0.1:" + std::to_string(web)},
                     dir.path() / "prometheus.log");
  // The query below looks for a value of exactly 5, so another GET of this route in this test
  // would break the match.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Request(server->port, "GET", "/api/todos").status, 200);

  const std::string query =
      "/api/v1/query?query=quorrel_http_requests_total%7Broute%3D%22%2Fapi%2Ftodos%22%2Cmethod%3D%22GET%22%7D";
  std::string last;
  const bool found = Eventually(
      [&] {
        // Until Prometheus listens, the round ends here and counts as not yet found, without a
        // request being made.
        if (!prometheus.Running() || !Accepting(web)) return false;
        const HTTPResponse res = Request(web, "GET", query);
        last = res.body;
        // The counter's value, as the query API writes it: [<time>,"5"].
        return res.status == 200 && res.body.find("\"job\":\"quorrel\"") != std::string::npos &&
               res.body.find(",\"5\"]") != std::string::npos;
      },
      60s, 100ms);
  EXPECT_TRUE(found) << last << "\n" << ReadFile(dir.path() / "prometheus.log");
  // Its own check of the target: scraped without errors.
  const HTTPResponse up = Request(web, "GET", "/api/v1/query?query=up%7Bjob%3D%22quorrel%22%7D");
  EXPECT_NE(up.body.find(",\"1\"]"), std::string::npos) << up.body;
}

// One instance of the service behind the balancer, restarted on the same ports.
struct Instance {
  uint16_t port = 0, admin = 0;
  // Replaced at each restart while the ports stay the same, so the balancer's configuration
  // remains valid throughout.
  std::unique_ptr<ServerProcess> process;
};

// Both instances share a database and are stopped and started in turn while six clients send
// requests through HAProxy. An answer other than 200, at any moment of the restarts, counts as a
// failure.
TEST(OpsStackTest, RollingRestartBehindHAProxyFailsNoRequest) {
  if (::access("/usr/sbin/haproxy", X_OK) != 0) GTEST_SKIP() << "no /usr/sbin/haproxy";
  const std::string server_dsn = TestServerDSN();
  if (server_dsn.empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set";
  const std::string db = CreateDatabase(server_dsn, "e2e");
  // HAProxy checks every 200 ms and takes an instance out after one failed
  // check; the grace of two seconds leaves it ample time to notice.
  const auto env = [&](const Instance& in) {
    // Called for the first start and again for each restart, so a new process gets the same
    // database and ports as the one it replaces.
    return std::map<std::string, std::string>{{"QUORREL_MYSQL_DSN", DSNFor(server_dsn, db)},
                                              {"QUORREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(in.port)},
                                              {"QUORREL_ADMIN_ADDR", "127.0.0.1:" + std::to_string(in.admin)},
                                              {"QUORREL_STATIC_DIR", ""},
                                              {"QUORREL_SHUTDOWN_TIMEOUT", "6s"},
                                              {"QUORREL_SHUTDOWN_GRACE", "2s"}};
  };
  Instance instances[2];
  for (Instance& in : instances) {
    in.port = FreePort();
    in.admin = FreePort();
    // env reads both ports from the instance, so they must be chosen before this line.
    in.process = std::make_unique<ServerProcess>(env(in));
    ASSERT_TRUE(in.process->WaitForLog("Server started on "));
    ASSERT_TRUE(WaitListening(in.port));
  }

  TempDir dir;
  const uint16_t front = FreePort();
  const uint16_t stats = FreePort();
  {
    std::ofstream cfg(dir.path() / "haproxy.cfg");
    // Redispatch lets a request whose connection to one server fails go to the other one. With
    // "rise 2", a restarted instance needs two passing checks, 200 ms apart, before it gets
    // traffic again.
    cfg << "global\n  maxconn 1000\n"
           "defaults\n  mode http\n  timeout connect 2s\n  timeout client 30s\n  timeout server 30s\n"
           "  retries 3\n  option redispatch\n"
           "frontend api\n  bind 127.0.0.1:"
        << front
        << "\n  default_backend instances\n"
           "backend instances\n  balance roundrobin\n  option httpchk GET /readyz\n  http-check expect status 200\n"
           "  default-server inter 200ms fall 1 rise 2\n";
    for (int i = 0; i < 2; ++i) {
      // Traffic goes to the API port but the checks go to the admin port, where /readyz is
      // answered.
      cfg << "  server s" << i << " 127.0.0.1:" << instances[i].port << " check port " << instances[i].admin << "\n";
    }
    cfg << "listen stats\n  bind 127.0.0.1:" << stats << "\n  stats enable\n  stats uri /stats\n";
  }
  // -db keeps HAProxy in the foreground as a single process, so the pid that Spawned holds is the
  // one to kill.
  Spawned haproxy({"/usr/sbin/haproxy", "-db", "-f", (dir.path() / "haproxy.cfg").string()},
                  dir.path() / "haproxy.log");
  // The state HAProxy gives instance `i`: "UP", "DOWN", ...
  const auto state = [&](int i) {
    const std::string csv = Fetch10(stats, "/stats;csv");
    // A server's line starts with the backend's and the server's names, as in "instances,s0,". An
    // unreachable statistics page gives an empty text and so an empty state, which the polling
    // below takes as not up yet.
    const std::string key = "instances,s" + std::to_string(i) + ",";
    const std::size_t at = csv.find(key);
    if (at == std::string::npos) return std::string();
    // The 18th field of the line is the status.
    std::size_t pos = at;
    // Each round moves to the next comma: the first stops after "instances", the second after
    // "s0", and the 17th just before the 18th field.
    for (int field = 0; field < 17 && pos != std::string::npos; ++field) pos = csv.find(',', pos + 1);
    if (pos == std::string::npos) return std::string();
    // The text between two commas: with commas at 60 and 63 this is substr(61, 2), "UP".
    return csv.substr(pos + 1, csv.find(',', pos + 1) - pos - 1);
  };
  // The load must not start before both are in rotation, or early requests could find no server
  // and count as failures.
  ASSERT_TRUE(Eventually([&] { return state(0) == "UP" && state(1) == "UP"; }, 20s, 100ms))
      << ReadFile(dir.path() / "haproxy.log");

  // Steady load: reads and writes on keep-alive connections through
  // HAProxy, back to back, so that every instance always has requests in
  // flight when it is told to stop.
  std::atomic<bool> done{false};
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 6; ++c) {
    // The number is captured by value, because the loop goes on changing c while the thread runs.
    clients.emplace_back([&, c] {
      HTTPClient client(front, 10s);
      for (int i = 0; !done.load(); ++i) {
        const HTTPResponse res =
            i % 2 == 0 ? client.Do("GET", "/api/todos")
                       : client.Do("PUT", "/api/todos/c" + std::to_string(c), R"({"title":"t)" + std::to_string(i) + "\"}");
        (res.status == 200 ? ok : failed).fetch_add(1);
      }
    });
  }

  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE("instance " + std::to_string(i));
    Instance& in = instances[i];
    ASSERT_EQ(::kill(in.process->pid(), SIGTERM), 0);
    // The limit is well above the six-second shutdown time-out, so running into it means that the
    // process hung.
    const std::optional<int> status = in.process->WaitExit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0);
    in.process = std::make_unique<ServerProcess>(env(in));
    ASSERT_TRUE(in.process->WaitForLog("Server started on "));
    // The next instance may be stopped only when this one takes traffic again. Otherwise both
    // would be out at once and requests would fail for want of a server.
    ASSERT_TRUE(Eventually([&] { return state(i) == "UP"; }, 20s, 100ms));
    std::this_thread::sleep_for(500ms);
  }
  // Each client finishes the request it is on and then leaves its loop. The counters are final
  // only after the joins.
  done.store(true);
  for (std::thread& t : clients) t.join();

  EXPECT_EQ(failed.load(), 0);
  // Without this, a run in which hardly any request was made would pass as well.
  EXPECT_GT(ok.load(), 200);
  for (Instance& in : instances) EXPECT_TRUE(SanitizerReports(*in.process).empty());
  DropDatabase(server_dsn, db);
}

// Events pass a proxy one by one: each write's event arrives before the next
// write is made, and a quiet stream gets its heartbeats through.
void expectEventsOneByOne(uint16_t front, uint16_t api, const std::string& via) {
  // Only the stream goes through the proxy. The writes go straight to the service, so an event
  // that comes late was held up on the stream's way.
  SCOPED_TRACE(via);
  auto stream = EventStreamClient::Open(front);
  ASSERT_EQ(stream->status, 200);
  // nginx is configured to compress everything except under /api/, so this also shows that the
  // location's own setting wins.
  EXPECT_FALSE(stream->headers.contains("content-encoding"));
  // The stream begins with an event before any write. It is taken off here so that the events read
  // in the loop line up with the writes.
  ASSERT_TRUE(stream->NextEvent().has_value());
  HTTPClient client(api);
  for (int i = 0; i < 5; ++i) {
    const std::string title = via + " " + std::to_string(i);
    ASSERT_EQ(client.Do("POST", "/api/todos", R"({"title":")" + title + R"("})").status, 200);
    // The next write waits for this event, so a proxy that collects several events before passing
    // them on would run into the limit here.
    const auto ev = stream->NextEvent(5s);
    ASSERT_TRUE(ev.has_value()) << "no event for write " << i;
    EXPECT_NE(ev->data.find(title), std::string::npos) << ev->data;
  }
  int comments = 0;
  // Blocks that are not comments are passed over, up to ten blocks in all. With a heartbeat every
  // 500 ms, three seconds of silence mean that the proxy holds them back.
  for (int i = 0; i < 10 && comments < 2; ++i) {
    const auto block = stream->Next(3s);
    ASSERT_TRUE(block.has_value()) << "the stream went quiet";
    if (block->comment) ++comments;
  }
  EXPECT_EQ(comments, 2);
}

TEST(OpsStackTest, StreamsPassNginxAndHAProxyEventByEvent) {
  if (::access("/usr/sbin/haproxy", X_OK) != 0 || ::access("/usr/sbin/nginx", X_OK) != 0) {
    GTEST_SKIP() << "no /usr/sbin/haproxy or /usr/sbin/nginx";
  }
  auto server = StartServer({{"QUORREL_STREAM_HEARTBEAT", "500ms"}});
  if (!server || !server->process) return;
  TempDir dir;
  const std::string upstream = "127.0.0.1:" + std::to_string(server->port);

  const uint16_t nginx_port = FreePort();
  {
    std::ofstream cfg(dir.path() / "nginx.conf");
    const std::string d = dir.path().string();
    // Without daemon and master process, nginx is one foreground process that Spawned can kill.
    // The temporary paths lie in the test's directory, so no system directory has to be writable.
    // Compression is on for all types outside the location, and the location turns it and
    // buffering off.
    cfg << "daemon off;\nmaster_process off;\npid " << d << "/nginx.pid;\nerror_log " << d << "/nginx.log;\n"
        << "events {}\nhttp {\n  access_log off;\n  client_body_temp_path " << d << ";\n  proxy_temp_path " << d
        << ";\n  fastcgi_temp_path " << d << ";\n  uwsgi_temp_path " << d << ";\n  scgi_temp_path " << d
        << ";\n  gzip on;\n  gzip_types *;\n  gzip_min_length 0;\n"
        << "  upstream quorrel {\n    server " << upstream << ";\n    keepalive 32;\n  }\n"
        << "  server {\n    listen 127.0.0.1:" << nginx_port << ";\n    location /api/ {\n"
        << "      proxy_pass http://quorrel;\n      proxy_http_version 1.1;\n"
        << "      proxy_set_header Connection \"\";\n      proxy_buffering off;\n      proxy_cache off;\n"
        << "      gzip off;\n      proxy_read_timeout 60s;\n      proxy_send_timeout 60s;\n    }\n  }\n}\n";
  }
  Spawned nginx({"/usr/sbin/nginx", "-p", dir.path().string(), "-c", (dir.path() / "nginx.conf").string()},
                dir.path() / "nginx.out");

  const uint16_t haproxy_port = FreePort();
  {
    std::ofstream cfg(dir.path() / "haproxy.cfg");
    // The 60-second limits count inactivity, so a stream with a heartbeat every 500 ms does not
    // reach them.
    cfg << "defaults\n  mode http\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
        << "frontend api\n  bind 127.0.0.1:" << haproxy_port << "\n  default_backend quorrel\n"
        << "backend quorrel\n  server a " << upstream << "\n";
  }
  Spawned haproxy({"/usr/sbin/haproxy", "-db", "-f", (dir.path() / "haproxy.cfg").string()},
                  dir.path() / "haproxy.log");

  // Both proxies start in the background, so their ports are polled before the first stream is
  // opened.
  ASSERT_TRUE(Eventually([&] { return Accepting(nginx_port); }, 10s)) << ReadFile(dir.path() / "nginx.log");
  ASSERT_TRUE(Eventually([&] { return Accepting(haproxy_port); }, 10s)) << ReadFile(dir.path() / "haproxy.log");
  expectEventsOneByOne(nginx_port, server->port, "nginx");
  expectEventsOneByOne(haproxy_port, server->port, "haproxy");
}

}  // namespace
}  // namespace quorrel::e2e
