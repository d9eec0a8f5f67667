// The operations settings on the real binary: the admin listener's probes
// and metrics, the access log, the drain on SIGTERM and SIGINT, and the
// settings' errors.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

// Runs promtool's lint of the text format on `scrape`; its output, or
// nullopt when promtool is missing.
std::optional<std::string> Promtool(const std::string& scrape) {
  if (::access("/usr/bin/promtool", X_OK) != 0) return std::nullopt;
  // The pid in the name keeps test processes that run at the same time from overwriting each
  // other's file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quorrel-scrape-" + std::to_string(::getpid()) + ".txt");
  // The temporary stream is closed at the end of the statement, so promtool reads the complete
  // text.
  std::ofstream(file) << scrape;
  // Messages and exit status come back in one string: a scrape with no findings gives exactly
  // "exit 0\n", and a finding puts its text before that line.
  const std::string command = "/usr/bin/promtool check metrics < " + file.string() + " 2>&1; echo \"exit $?\"";
  std::string out;
  // If the shell cannot be started the output stays empty, which differs from "exit 0\n" and so
  // fails the caller's comparison.
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  std::filesystem::remove(file);
  return out;
}

TEST(OpsTest, AdminListenerAnswersProbesAndScrapesAndTheAccessLogWritesEveryRequest) {
  const uint16_t admin = FreePort();
  auto server = StartServer({{"QUORREL_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)},
                             {"QUORREL_ACCESS_LOG", "true"}});
  if (!server || !server->process) return;
  ASSERT_TRUE(WaitListening(admin));

  // These four requests produce the counters expected below, each with the value 1, so further API
  // requests on the same routes would upset them. The unusual identifier is there to be searched
  // for in the scrape.
  EXPECT_EQ(Request(server->port, "POST", "/api/todos", R"({"id":"zqid1","title":"Buy milk"})").status, 200);
  // The query is there to be looked for later: it must not reach the access log.
  EXPECT_EQ(Request(server->port, "GET", "/api/todos/zqid1?secret=s3").status, 200);
  EXPECT_EQ(Request(server->port, "GET", "/api/todos/zz").status, 404);
  EXPECT_EQ(Request(server->port, "BREW", "/api/nowhere").status, 404);

  const HTTPResponse live = Request(admin, "GET", "/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.body, "ok\n");
  const HTTPResponse ready = Request(admin, "GET", "/readyz");
  EXPECT_EQ(ready.status, 200);
  // Admin routes are not on the API, and the API's routes are not on the admin listener.
  EXPECT_EQ(Request(server->port, "GET", "/metrics").status, 404);
  EXPECT_EQ(Request(admin, "GET", "/api/todos").status, 404);

  const std::string want[] = {
      "quorrel_http_requests_total{route=\"/api/todos\",method=\"POST\",code=\"200\"} 1\n",
      "quorrel_http_requests_total{route=\"/api/todos/\",method=\"GET\",code=\"200\"} 1\n",
      "quorrel_http_requests_total{route=\"/api/todos/\",method=\"GET\",code=\"404\"} 1\n",
      "quorrel_http_requests_total{route=\"unmatched\",method=\"OTHER\",code=\"404\"} 1\n",
      "quorrel_http_request_duration_seconds_count{route=\"/api/todos/\"} 2\n",
      "quorrel_http_requests_in_flight 0\n",
      "quorrel_db_connections_open ",
      "quorrel_db_connection_waiters 0\n",
      "quorrel_db_connection_wait_seconds_total ",
      "quorrel_db_statements_total{outcome=\"ok\"} ",
      "quorrel_db_retries_total{reason=\"conflict\"} 0\n",
      "quorrel_id_wait_seconds_total 0\n",
      "process_resident_memory_bytes ",
      "process_open_fds ",
      "quorrel_build_info{version=",
  };
  // A request is counted once its answer is written, which the client may
  // see a moment before the server does.
  HTTPResponse scrape;
  // The outcome is not checked here. The last scrape is kept, and the loop below names each line
  // that is still missing from it.
  Eventually(
      [&] {
        scrape = Request(admin, "GET", "/metrics");
        return std::ranges::all_of(want, [&](const std::string& line) { return scrape.body.contains(line); });
      },
      5s);
  ASSERT_EQ(scrape.status, 200);
  EXPECT_EQ(scrape.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  for (const std::string& line : want) EXPECT_NE(scrape.body.find(line), std::string::npos) << line;
  // The admin listener reads no body and only short heads.
  EXPECT_EQ(Request(admin, "POST", "/livez", "x").status, 413);
  HTTPClient long_head(admin);
  // The padding alone is 9000 bytes. The listener has to answer with a status, not just drop the
  // connection.
  const auto refused = long_head.Raw("GET /livez HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 431);
  // No identifier, query or unknown method becomes a series.
  EXPECT_EQ(scrape.body.find("zqid1"), std::string::npos);
  EXPECT_EQ(scrape.body.find("BREW"), std::string::npos);

  const auto lint = Promtool(scrape.body);
  if (lint) {
    EXPECT_EQ(*lint, "exit 0\n") << scrape.body;
  } else {
    // A missing promtool fails this test instead of skipping it, so the lint cannot drop out
    // unnoticed.
    ADD_FAILURE() << "promtool is missing: scripts/install-deps test installs it";
  }

  // The request was sent with a query, but the expected line goes straight from the path to the
  // protocol, so this also shows that the query is left out.
  EXPECT_TRUE(server->process->WaitForLog("\"GET /api/todos/zqid1 HTTP/1.1\" 200 ", 5s));
  EXPECT_TRUE(server->process->WaitForLog("\"BREW /api/nowhere HTTP/1.1\" 404 ", 5s));
  // Runs after the two waits above, so the line for the request that carried the query is among
  // those searched.
  for (const std::string& line : server->process->Lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

TEST(OpsTest, PromtoolAcceptsTheExampleRules) {
  if (::access("/usr/bin/promtool", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/promtool";
  // The source directory is a string literal from the build, joined with its neighbours at compile
  // time.
  const std::string command =
      "/usr/bin/promtool check rules " QUORREL_SOURCE_DIR "/docs/prometheus-rules.yml >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(OpsTest, ReadinessFollowsTheDatabase) {
  // This test stops and restarts its database, which a shared server's other users would notice,
  // so it runs one of its own.
  PrivateMariaDB db;
  if (!db.ok()) GTEST_SKIP() << "no private MariaDB (needs QUORREL_TEST_MARIADB_DIR's tools)";
  const uint16_t admin = FreePort();
  auto server = StartServerOn(db.ServerDSN(), {{"QUORREL_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)}}, false);
  if (!server || !server->process) return;
  ASSERT_TRUE(WaitListening(admin));
  EXPECT_EQ(Request(admin, "GET", "/readyz").status, 200);

  ASSERT_TRUE(db.Stop());
  HTTPResponse down;
  // Polled, as readiness may turn a moment after the database is gone. The last answer is kept so
  // that its body can be checked.
  EXPECT_TRUE(Eventually([&] {
    down = Request(admin, "GET", "/readyz");
    return down.status == 503;
  }));
  EXPECT_TRUE(down.body.starts_with("database: ")) << down.body;
  // Losing the database must not make the process look dead, or a supervisor acting on /livez
  // would restart it for nothing.
  EXPECT_EQ(Request(admin, "GET", "/livez").status, 200);

  ASSERT_TRUE(db.Start());
  // The limit is longer here, because the database has to accept connections again before the
  // service can report ready.
  EXPECT_TRUE(Eventually([&] { return Request(admin, "GET", "/readyz").status == 200; }, 30s));
}

TEST(OpsTest, SignalsDrainWhenATimeoutIsSet) {
  const uint16_t admin = FreePort();
  auto server = StartServer({{"QUORREL_ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)},
                             {"QUORREL_SHUTDOWN_TIMEOUT", "10s"},
                             {"QUORREL_SHUTDOWN_GRACE", "1500ms"}});
  if (!server || !server->process) return;
  ASSERT_TRUE(WaitListening(admin));
  // Opened and used before the signal, so that the grace period can be observed on a connection
  // that already existed.
  HTTPClient kept(server->port);
  EXPECT_EQ(kept.Do("GET", "/api/todos").status, 200);

  // Taken before the signal is sent, so the measured time cannot come out shorter than the grace
  // that the last comparison demands.
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(server->process->pid(), SIGTERM), 0);
  // The limit is below the grace of 1500 ms, so readiness has to turn while the service still
  // answers, which is what gives a balancer time to move traffic away.
  EXPECT_TRUE(Eventually([&] { return Request(admin, "GET", "/readyz").status == 503; }, 1s));
  EXPECT_EQ(Request(admin, "GET", "/readyz").body, "draining\n");
  // Still serving during the grace, asking clients to close.
  const HTTPResponse during = kept.Do("GET", "/api/todos");
  EXPECT_EQ(during.status, 200);
  EXPECT_EQ(during.Header("connection"), "close");
  EXPECT_EQ(Request(server->port, "GET", "/api/health").status, 200);

  const std::optional<int> status = server->process->WaitExit(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  // No request is pending by now, yet the process must stay for the full grace and not end early
  // for being idle.
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, 1500ms);
  EXPECT_TRUE(server->process->WaitForLog("Shutting down: done", 1s));
}

TEST(OpsTest, SecondSignalOrNoTimeoutEndsAtOnce) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<int> signals;
    // 128 plus the number of the signal that ended the process, as shells report it: 143 for
    // SIGTERM (15) and 130 for SIGINT (2).
    int want_status;
  };
  // In the last case the two signals differ, so the status shows which one ended the process: 130
  // means the second did, while a finished drain would give 0.
  const Case cases[] = {
      {"no time-out: the default action", {}, {SIGTERM}, 128 + SIGTERM},
      {"no time-out, SIGINT", {}, {SIGINT}, 128 + SIGINT},
      {"second signal during the grace", {{"QUORREL_SHUTDOWN_TIMEOUT", "60s"}}, {SIGTERM, SIGINT}, 128 + SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer(c.env);
    if (!server || !server->process) return;
    for (const int sig : c.signals) {
      ASSERT_EQ(::kill(server->process->pid(), sig), 0);
      std::this_thread::sleep_for(200ms);  // the first signal is taken before the second comes
    }
    // Five seconds is far below the 60-second time-out of the last case, so waiting for the drain
    // to run its course would fail here.
    const std::optional<int> status = server->process->WaitExit(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.want_status);
  }
}

// Each case starts the binary with one setting it must refuse and gives the message expected from
// it. A grace is refused both when it exceeds the time-out and when no time-out is set.
TEST(OpsTest, MalformedSettingsEndStartUp) {
  const std::string dsn = TestServerDSN();
  if (dsn.empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set";
  int taken_port = 0;
  uint16_t taken = 0;
  // Despite its name, taken_port is the listening socket's descriptor, and the port number is
  // written to taken. The socket stays open through all the cases, because the last one needs the
  // address to be in use.
  taken_port = ListenOnLoopback(taken);
  ASSERT_GE(taken_port, 0);
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;
  };
  const Case cases[] = {
      {{{"QUORREL_SHUTDOWN_TIMEOUT", "soon"}}, "invalid QUORREL_SHUTDOWN_TIMEOUT \"soon\": want a duration such as 20s"},
      {{{"QUORREL_SHUTDOWN_TIMEOUT", "0"}}, "invalid QUORREL_SHUTDOWN_TIMEOUT \"0\": want a duration such as 20s"},
      {{{"QUORREL_SHUTDOWN_GRACE", "1s"}},
       "invalid QUORREL_SHUTDOWN_GRACE \"1s\": want a duration no longer than QUORREL_SHUTDOWN_TIMEOUT"},
      {{{"QUORREL_SHUTDOWN_TIMEOUT", "1s"}, {"QUORREL_SHUTDOWN_GRACE", "2s"}},
       "invalid QUORREL_SHUTDOWN_GRACE \"2s\": want a duration no longer than QUORREL_SHUTDOWN_TIMEOUT"},
      {{{"QUORREL_ACCESS_LOG", "yes"}}, "invalid QUORREL_ACCESS_LOG \"yes\": want 1, true, on, 0, false or off"},
      {{{"QUORREL_COMPRESSION", "gzip"}}, "invalid QUORREL_COMPRESSION \"gzip\": want 1, true, on, 0, false or off"},
      {{{"QUORREL_HEAD_TIMEOUT", "0"}}, "invalid QUORREL_HEAD_TIMEOUT \"0\": want a duration such as 20s"},
      {{{"QUORREL_BODY_BUDGET_WAIT", "soon"}}, "invalid QUORREL_BODY_BUDGET_WAIT \"soon\": want a duration such as 20s"},
      {{{"QUORREL_HEAD_BUDGET", "0"}},
       "invalid QUORREL_HEAD_BUDGET \"0\": want a number of bytes, or of KiB, MiB or GiB, such as 64MiB"},
      {{{"QUORREL_BODY_MIN_RATE", "fast"}},
       "invalid QUORREL_BODY_MIN_RATE \"fast\": want a number of bytes, or of KiB, MiB or GiB, such as 1KiB"},
      {{{"QUORREL_ADMIN_ADDR", "127.0.0.1:" + std::to_string(taken)}},
       "listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use"},
  };
  // The database is real and reachable, so the setting under test is what stops the start.
  const std::string db = CreateDatabase(dsn, "e2e");
  for (const Case& c : cases) (void)ExpectFailedStart(DSNFor(dsn, db), c.env, c.want);
  ::close(taken_port);
  DropDatabase(dsn, db);
}

}  // namespace
}  // namespace quorrel::e2e
