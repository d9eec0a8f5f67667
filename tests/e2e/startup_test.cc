// Start-up and the HTTP front, driven through the real binary.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

// A macro, because GTEST_SKIP returns from the function it stands in: inside a helper function it
// would leave the helper and let the test run on.
#define REQUIRE_DB()                                                        \
  if (TestServerDSN().empty()) {                                            \
    GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";   \
  }

// A log line: local date and time, then the message.
const std::regex kLogLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} .+)");

TEST(StartupTest, LogsTheStartLineAndServesTheFront) {
  REQUIRE_DB();
  auto s = StartServer();
  ASSERT_TRUE(s && s->process);
  // StartServer returns after it has seen the start line or recorded a failure, so a started
  // server has at least one line in this copy.
  const auto lines = s->process->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], kLogLine)) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" Server started on 127.0.0.1:" + std::to_string(s->port)));

  // One client runs through all the cases, so the connection is reused between answers, and Do
  // opens a new one when the server has closed it.
  HTTPClient c(s->port);
  struct Case {
    std::string method, target;
    int status;
    std::string body, location;
  };
  const Case cases[] = {
      {"GET", "/api/health", 200, "{\"status\":\"ok\"}\n", ""},
      {"POST", "/api/health", 200, "{\"status\":\"ok\"}\n", ""},
      {"OPTIONS", "/api/todos/anything", 204, "", ""},
      {"GET", "/", 404, "404 page not found\n", ""},
      {"GET", "/api//todos?x=1", 301, "", "/api/todos?x=1"},
      {"GET", "/api/todos/../health", 301, "", "/api/health"},
      {"GET", "/api/todos/batch", 405, "method not allowed\n", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    const HTTPResponse r = c.Do(k.method, k.target);
    EXPECT_EQ(r.status, k.status);
    // The body of a redirect is not compared; its Location is what counts.
    if (k.status != 301) {
      EXPECT_EQ(r.body, k.body);
    }
    // The cross-origin headers are expected on every answer, the 404, 301 and 405 included.
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.Header("access-control-allow-methods"), "GET, POST, PUT, DELETE, OPTIONS");
    EXPECT_EQ(r.Header("access-control-allow-headers"), "Content-Type, If-Match, If-None-Match");
    EXPECT_EQ(r.Header("access-control-expose-headers"), "ETag");
    if (!k.location.empty()) {
      EXPECT_EQ(r.Header("location"), k.location);
    }
    if (k.method == "OPTIONS") {
      // Header gives "" for an absent header, so this expects a 204 without any content type.
      EXPECT_EQ(r.Header("content-type"), "");
    }
  }
}

// The bundled web application: files as they are, every other path the page.
TEST(StartupTest, ServesTheWebApplicationWithTheAPIFirst) {
  REQUIRE_DB();
  const std::string web = std::string(QUORREL_SOURCE_DIR) + "/web";
  // StartServerOn adds an empty QUORREL_STATIC_DIR only when the caller gives none, so this value
  // stands.
  auto s = StartServer({{"QUORREL_STATIC_DIR", web}});
  ASSERT_TRUE(s && s->process);
  HTTPClient c(s->port);
  const HTTPResponse page = c.Do("GET", "/");
  // An assertion that ends the test, because the cases below compare against this body and send
  // back its Last-Modified.
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("<!doctype html>")) << page.body.substr(0, 100);
  const std::string modified = page.Header("last-modified");
  EXPECT_FALSE(modified.empty());

  struct Case {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string type;  // the Content-Type, "" for none
    bool page;         // the body is index.html
  };
  // The API's own routes answer with JSON, while an unknown path under /api/ gets the page like
  // any other. A Range inside the file gives 206, one that starts past its end 416, and a date
  // equal to the page's own Last-Modified gives 304 without a content type.
  const Case cases[] = {
      {"GET", "/todos/42", {}, 200, "text/html; charset=utf-8", true},
      {"GET", "/api/other", {}, 200, "text/html; charset=utf-8", true},
      {"POST", "/no/such/dir/", {}, 200, "text/html; charset=utf-8", true},
      {"GET", "/style.css", {}, 200, "text/css; charset=utf-8", false},
      {"HEAD", "/app.js", {}, 200, "text/javascript; charset=utf-8", false},
      {"GET", "/style.css", {{"Range", "bytes=0-9"}}, 206, "text/css; charset=utf-8", false},
      {"GET", "/style.css", {{"Range", "bytes=999999-"}}, 416, "text/plain; charset=utf-8", false},
      {"GET", "/", {{"If-Modified-Since", modified}}, 304, "", false},
      {"GET", "/index.html", {}, 301, "", false},
      {"GET", "/api/health", {}, 200, "application/json", false},
      {"GET", "/api/todos", {}, 200, "application/json", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.method + " " + k.target);
    const HTTPResponse r = c.Do(k.method, k.target, "", k.headers);
    EXPECT_EQ(r.status, k.status) << r.body.substr(0, 200);
    EXPECT_EQ(r.Header("content-type"), k.type);
    EXPECT_EQ(r.Header("access-control-allow-origin"), "*");
    if (k.page) {
      EXPECT_EQ(r.body, page.body);
    }
  }
  // Both ends of a byte range count, so 0-9 is ten bytes.
  EXPECT_EQ(c.Do("GET", "/style.css", "", {{"Range", "bytes=0-9"}}).body.size(), 10u);
  EXPECT_EQ(c.Do("GET", "/index.html").Header("location"), "./");
}

// Runs the server to its fatal exit and returns its log lines.
std::vector<std::string> runToFailure(const std::map<std::string, std::string>& env,
                                      std::chrono::milliseconds within = 30s) {
  // WaitExit also joins the thread that reads the log, so after an exit the returned lines are
  // complete. If the process still runs, value_or(-1) makes the second check fail too, and the
  // destructor kills it.
  ServerProcess p(env);
  const auto status = p.WaitExit(within);
  EXPECT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(status.value_or(-1), 1);
  return p.Lines();
}

TEST(StartupTest, FailuresEndTheProcessWithOneLogLine) {
  // FreePort keeps its lock on the port until this process exits, so no other user of those locks
  // starts a server there while the case expects a refused connection.
  const uint16_t closed = FreePort();
  struct Case {
    std::string name;
    std::string dsn;
    // The end of the log line, or "" where only its form is checked.
    std::string want;
  };
  const Case cases[] = {
      {"malformed name", "root:secret@tcp(127.0.0.1:3306)quorrel",
       "invalid DSN: missing the slash separating the database name"},
      {"unterminated address", "root:secret@tcp(127.0.0.1:3306/quorrel",
       "invalid DSN: network address not terminated (missing closing brace)"},
      {"nothing listening", "root:secret@tcp(127.0.0.1:" + std::to_string(closed) + ")/quorrel?parseTime=true",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = runToFailure({{"QUORREL_MYSQL_DSN", c.dsn},
                                     {"QUORREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(FreePort())}});
    // Asserted rather than expected, because the checks below index the first line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], kLogLine)) << lines[0];
    if (!c.want.empty()) {
      EXPECT_TRUE(lines[0].ends_with(" " + c.want)) << lines[0];
    }
    // Every DSN above carries the password "secret", so this covers parse errors and connection
    // errors alike.
    EXPECT_EQ(lines[0].find("secret"), std::string::npos) << "password logged: " << lines[0];
  }
}

TEST(StartupTest, ASilentDatabaseEndsStartUpAfterFiveSeconds) {
  // Accepts connections and never says a word.
  uint16_t port = 0;
  // Nothing ever calls accept on this socket. The kernel still completes the handshake for
  // connections in the backlog, so the server connects and then waits for a greeting that does not
  // come.
  const int fd = ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string dsn =
      "root:pw@tcp(127.0.0.1:" + std::to_string(port) + ")/quorrel?parseTime=true";

  const auto start = std::chrono::steady_clock::now();
  const auto lines = runToFailure({{"QUORREL_MYSQL_DSN", dsn}}, 20s);
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(fd);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" context deadline exceeded")) << lines[0];
  // The lower bound allows half a second below the five-second limit; the upper one leaves room
  // for starting the process on a busy machine.
  EXPECT_GE(took, 4500ms);
  EXPECT_LT(took, 9s);
}

TEST(StartupTest, APortInUseLogsTheStartLineThenTheListenerError) {
  REQUIRE_DB();
  uint16_t port = 0;
  // This socket holds the address for as long as the server runs.
  const int fd = ListenOnLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string address = "127.0.0.1:" + std::to_string(port);

  // The database is a real one, so that start-up gets past it and fails at the listener.
  const std::string db = CreateDatabase(TestServerDSN(), "e2e_busy");
  const auto lines =
      runToFailure({{"QUORREL_MYSQL_DSN", DSNFor(TestServerDSN(), db)}, {"QUORREL_HTTP_ADDR", address}});
  ::close(fd);
  // Dropped before the assertions, since a failed ASSERT leaves the test at once and would leave
  // the database behind.
  DropDatabase(TestServerDSN(), db);
  // The start line comes even though the bind fails, which is why StartServerOn does not take that
  // line alone as proof of a listening server.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(" Server started on " + address)) << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" listen tcp " + address + ": bind: address already in use")) << lines[1];
}

}  // namespace
}  // namespace quorrel::e2e
