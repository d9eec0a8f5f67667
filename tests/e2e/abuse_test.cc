// Many, slow and hostile clients against the real binary: each is answered
// with a clear status, the process stays up, and the other clients go on
// being served. Also many clients writing the same todos at once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/server.h"
#include "tests/e2e/answer_log.h"
#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

constexpr auto kAnswerBound = 15s;
constexpr const char* kPlainText = "text/plain; charset=utf-8";

#define REQUIRE_DB()                                                      \
  if (TestServerDSN().empty()) {                                          \
    GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB"; \
  }

// The first complete answer in `bytes`, if there is one.
std::optional<HTTPResponse> parseResponse(const std::string& bytes) {
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || bytes.size() < 12 || !bytes.starts_with("HTTP/1.")) return std::nullopt;
  HTTPResponse res;
  res.status = std::stoi(bytes.substr(9, 3));
  std::size_t pos = bytes.find("\r\n") + 2;
  while (pos < end) {
    const std::size_t e = bytes.find("\r\n", pos);
    const std::string line = bytes.substr(pos, e - pos);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      res.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    pos = e + 2;
  }
  const std::string length = res.Header("content-length");
  const std::size_t n = length.empty() ? 0 : std::stoul(length);
  if (bytes.size() < end + 4 + n) return std::nullopt;
  res.body = bytes.substr(end + 4, n);
  return res;
}

// Sends `bytes` on a fresh connection while reading what comes back, so that
// a server that answers before it has read everything (and then closes) is
// heard; stops at the first complete answer, at the end of the connection or
// after kAnswerBound. Returns the answer, or nothing.
std::optional<HTTPResponse> exchange(uint16_t port, const std::string& bytes) {
  const auto conn = Connection::Open(port, kAnswerBound);
  if (!conn) return std::nullopt;
  std::string in;
  std::size_t sent = 0;
  bool sending = true;
  const auto deadline = Clock::now() + kAnswerBound;
  while (Clock::now() < deadline) {
    const short ready = conn->Wait(static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 100ms);
    if (ready & POLLIN) {
      if (conn->ReadUntil(in, Clock::now()) == Connection::Got::kEnd) break;
      if (parseResponse(in)) break;
    }
    if (sending && (ready & (POLLOUT | POLLERR | POLLHUP))) {
      const ssize_t n = conn->Write(std::string_view(bytes).substr(sent));
      if (n < 0) sending = false;
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (sent == bytes.size()) sending = false;
    }
  }
  auto res = parseResponse(in);
  if (res) RecordAnswer(port, bytes, *res);
  return res;
}

// A server and a client that keeps one connection open throughout, to show
// that hostile clients leave the others alone.
class AbuseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DB();
    server_ = StartServer();
    ASSERT_TRUE(server_ && server_->process);
    bystander_ = std::make_unique<HTTPClient>(server_->port, kAnswerBound);
    ASSERT_EQ(bystander_->Do("PUT", "/api/todos/bystander", R"({"title":"still here"})").status, 200);
  }
  void TearDown() override {
    if (!server_ || !server_->process) return;
    EXPECT_FALSE(server_->process->WaitExit(0ms).has_value()) << "the server exited";
    EXPECT_EQ(SanitizerReports(*server_->process), std::vector<std::string>{});
  }
  // The process is up, answers a new client, and the bystander's connection
  // still works.
  void ExpectUnhurt() {
    EXPECT_FALSE(server_->process->WaitExit(0ms).has_value()) << "the server exited";
    EXPECT_EQ(Request(server_->port, "GET", "/api/health").status, 200);
    const HTTPResponse r = bystander_->Do("GET", "/api/todos/bystander");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("still here"), std::string::npos);
  }
  uint16_t port() const { return server_->port; }

  std::unique_ptr<RunningServer> server_;
  std::unique_ptr<HTTPClient> bystander_;
};

// What makes the secure run secure: the service under these tests turns
// away plain HTTP and requests without a token, and the hostile clients
// here get past both only as the tests mean them to.
TEST_F(AbuseTest, ClientsWithoutTLSOrATokenAreTurnedAway) {
  if (!SecureMode()) GTEST_SKIP() << "the service runs without TLS and tokens";
  HTTPClient anonymous(port(), kAnswerBound);
  const auto refused = anonymous.Raw("PUT /api/todos/bystander HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body, "missing bearer token\n");

  const int fd = ConnectLoopback(port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/todos HTTP/1.1\r\nHost: x\r\n" + CredentialsLine() + "\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const auto plain = parseResponse(answer);
  ASSERT_TRUE(plain.has_value()) << answer;
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(plain->body, "this port speaks HTTPS, not plain HTTP\n");
  ExpectUnhurt();
}

TEST_F(AbuseTest, SlowClientsDoNotHoldUpOthers) {
  // Half trickle their header, half their body, one byte a second.
  constexpr int kSlow = 8;
  constexpr int kTrickled = 4;
  const std::string head = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string body = R"({"title":"slow"})";
  const std::string post = "POST /api/todos HTTP/1.1\r\nHost: x\r\n" + CredentialsLine() +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<HTTPClient>> slow;
  std::vector<std::string> requests;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<HTTPClient>(port(), kAnswerBound));
    requests.push_back(i % 2 == 0 ? head : post);
    // Everything but the last kTrickled bytes goes at once.
    const std::string& req = requests.back();
    const std::size_t at_once = i % 2 == 0 ? 0 : req.size() - kTrickled;
    ASSERT_TRUE(slow.back()->Send(req.substr(0, at_once)));
  }
  std::atomic<bool> trickling{true};
  std::atomic<int> served{0}, failed{0};
  std::thread others([&] {
    HTTPClient c(port(), kAnswerBound);
    while (trickling) {
      const HTTPResponse r = c.Do("GET", "/api/todos");
      (r.status == 200 ? served : failed)++;
    }
  });
  for (int second = 0; second < kTrickled; ++second) {
    for (int i = 0; i < kSlow; ++i) {
      const std::string& req = requests[static_cast<std::size_t>(i)];
      const std::size_t at =
          i % 2 == 0 ? static_cast<std::size_t>(second) : req.size() - kTrickled + static_cast<std::size_t>(second);
      ASSERT_TRUE(slow[static_cast<std::size_t>(i)]->Send(req.substr(at, 1)));
    }
    std::this_thread::sleep_for(1s);
  }
  trickling = false;
  others.join();
  // The header-tricklers send the rest of their request now.
  for (int i = 0; i < kSlow; i += 2) {
    ASSERT_TRUE(slow[static_cast<std::size_t>(i)]->Send(head.substr(kTrickled)));
  }
  for (int i = 0; i < kSlow; ++i) {
    const auto r = slow[static_cast<std::size_t>(i)]->Read();
    ASSERT_TRUE(r.has_value()) << "slow client " << i << " got no answer";
    EXPECT_EQ(r->status, 200) << r->body;
  }
  EXPECT_GT(served.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  std::printf("[ figures  ] %d requests of another client served while %d clients trickled for %d s\n", served.load(),
              kSlow, kTrickled);
  ExpectUnhurt();
}

TEST_F(AbuseTest, MalformedAndOversizedRequestsGetAClearStatus) {
  const std::string big_header(platform::http::kMaxHeaderBytes + 1024, 'a');
  // Requests that could reach a route carry the credentials it needs.
  const std::string host = "Host: x\r\n" + CredentialsLine();
  struct Case {
    std::string name, bytes;
    int status;
    std::string body;  // expected exactly; empty: any
  };
  const std::vector<Case> cases = {
      {"header over the limit", "GET /api/health HTTP/1.1\r\n" + host + "X-Big: " + big_header + "\r\n\r\n", 431, ""},
      {"request line over the limit", "GET /" + big_header + " HTTP/1.1\r\n" + host + "\r\n", 431, ""},
      {"body over 64 MiB", "PUT /api/todos/batch HTTP/1.1\r\n" + host + "Content-Length: 67108865\r\n\r\n{", 413,
       "request body too large\n"},
      {"chunk over 64 MiB",
       "PUT /api/todos/batch HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n{", 413,
       "request body too large\n"},
      {"length beyond any number",
       "POST /api/todos HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n", 400, ""},
      {"two lengths", "POST /api/todos HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
       ""},
      {"length and chunked together",
       "POST /api/todos HTTP/1.1\r\n" + host + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       ""},
      {"bad chunk size", "POST /api/todos HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, ""},
      {"garbage line", "GARBAGE\r\n\r\n", 400, ""},
      {"no target", "GET\r\n\r\n", 400, ""},
      {"unknown version", "GET /api/health HTTP/9.9\r\n" + host + "\r\n", 400, ""},
      {"control bytes", std::string("\x00\x01\x02\x03\r\n\r\n", 8), 400, ""},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 400, ""},
      {"NUL in target", std::string("GET /api/\0health HTTP/1.1\r\n"sv) + host + "\r\n", 400, ""},
      {"broken escape", "GET /api/todos/%zz HTTP/1.1\r\n" + host + "\r\n", 400, ""},
      {"header without colon", "GET /api/health HTTP/1.1\r\n" + host + "No colon here\r\n\r\n", 400, ""},
      {"line break in header value", "GET /api/health HTTP/1.1\r\n" + host + "X: a\rb\r\n\r\n", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = exchange(port(), c.bytes);
    ASSERT_TRUE(r.has_value()) << "no answer";
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->Header("content-type"), kPlainText);
    EXPECT_EQ(r->Header("connection"), "close");
    EXPECT_EQ(r->Header("access-control-allow-origin"), "*");
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
    ExpectUnhurt();
  }
  // A body of exactly the limit is read and given to the handler.
  const std::string body(platform::http::kMaxBodyBytes, ' ');
  const auto r =
      exchange(port(), "PUT /api/todos/batch HTTP/1.1\r\n" + host + "Content-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n" + body);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "EOF\n");
  ExpectUnhurt();
}

TEST_F(AbuseTest, HostileJSONBodiesAre400WithTheReadersMessage) {
  const std::string deep(100000, '[');
  std::string deep_objects;
  for (int i = 0; i < 100000; ++i) deep_objects += R"({"a":)";
  struct Case {
    std::string name, method, target, body;
  };
  const Case cases[] = {
      {"invalid UTF-8", "POST", "/api/todos", "{\"title\":\"\xff\xfe\"}"},
      {"overlong UTF-8", "POST", "/api/todos", "{\"title\":\"\xc0\xaf\"}"},
      {"encoded surrogate", "PUT", "/api/todos/x", "{\"title\":\"\xed\xa0\x80\"}"},
      {"lone surrogate escape", "POST", "/api/todos", R"({"title":"\ud800"})"},
      {"invalid UTF-8 in a member name", "POST", "/api/todos", "{\"ti\xfftle\":\"t\"}"},
      {"100,000 nested arrays", "POST", "/api/todos", deep},
      {"100,000 nested objects", "POST", "/api/todos", deep_objects},
      {"nested arrays as a title", "PUT", "/api/todos/x", R"({"title":)" + deep},
      {"nested arrays as the batch", "PUT", "/api/todos/batch", R"({"todos":)" + deep},
      {"sortOrder 1e400", "POST", "/api/todos", R"({"title":"t","sortOrder":1e400})"},
      {"sortOrder beyond 64 bits", "POST", "/api/todos", R"({"title":"t","sortOrder":99999999999999999999})"},
      {"sortOrder below 64 bits", "PUT", "/api/todos/x", R"({"title":"t","sortOrder":-9223372036854775809})"},
      {"sortOrder with a fraction", "POST", "/api/todos", R"({"title":"t","sortOrder":1.5})"},
      {"huge number in a batch", "PUT", "/api/todos/batch", R"({"todos":[{"title":"t","sortOrder":1e400}]})"},
  };
  HTTPClient c(port(), kAnswerBound);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const HTTPResponse r = c.Do(k.method, k.target, k.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Header("content-type"), kPlainText);
    EXPECT_TRUE(r.body.size() > 1 && r.body.ends_with("\n")) << r.body;
    EXPECT_NE(r.body, "EOF\n");
  }
  ExpectUnhurt();
  // Nothing was stored; the largest 64-bit number is a sort order like any.
  EXPECT_EQ(json::parse(c.Do("GET", "/api/todos").body).as_array().size(), 1u);
  const HTTPResponse r = c.Do("PUT", "/api/todos/max", R"({"title":"t","sortOrder":9223372036854775807})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(c.Do("GET", "/api/todos/max").body).at("sortOrder").as_int64(), INT64_MAX);
}

// Identifiers hold 64 characters and titles 255; the database refuses longer
// ones (strict mode), which the service reports as its own failure.
TEST_F(AbuseTest, OverlongValuesAreRefusedByTheDatabase) {
  const std::string long_id(10000, 'i');
  const std::string e_acute = "\xc3\xa9";
  std::string id64, id65;
  for (int i = 0; i < 64; ++i) id64 += e_acute;
  id65 = id64 + e_acute;
  struct Case {
    std::string name, target, body;
    int status;
    std::string error;  // the start of the 500 text
  };
  const Case cases[] = {
      {"identifier of 10,000 characters", "/api/todos/" + long_id, R"({"title":"t"})", 500,
       "Error 1406 (22001): Data too long for column 'id'"},
      {"identifier of 65 characters", "/api/todos/" + id65, R"({"title":"t"})", 500,
       "Error 1406 (22001): Data too long for column 'id'"},
      {"title of 256 characters", "/api/todos/t256", R"({"title":")" + std::string(256, 't') + "\"}", 500,
       "Error 1406 (22001): Data too long for column 'title'"},
      {"title of 10 MiB", "/api/todos/t10m", R"({"title":")" + std::string(10 << 20, 't') + "\"}", 500,
       "Error 1406 (22001): Data too long for column 'title'"},
      {"identifier of 64 two-byte characters", "/api/todos/" + id64, R"({"title":"t"})", 200, ""},
  };
  HTTPClient c(port(), kAnswerBound);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const HTTPResponse r = c.Do("PUT", k.target, k.body);
    EXPECT_EQ(r.status, k.status);
    EXPECT_TRUE(r.body.starts_with(k.error)) << r.body.substr(0, 200);
    if (k.status != 200) {
      EXPECT_EQ(c.Do("GET", k.target).status, 404);
      EXPECT_EQ(c.Do("DELETE", k.target).status, 404);
    }
  }
  EXPECT_EQ(std::string(json::parse(c.Do("GET", "/api/todos/" + id64).body).at("id").as_string()), id64);
  EXPECT_EQ(json::parse(c.Do("GET", "/api/todos").body).as_array().size(), 2u);
  ExpectUnhurt();
}

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto u = static_cast<unsigned char>(ch);
    if (std::isalnum(u) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

TEST_F(AbuseTest, SQLTextIsStoredAndReturnedVerbatim) {
  const std::vector<std::string> texts = {
      "'; DROP TABLE todos; --",
      "\" OR \"1\"=\"1",
      "Robert'); DROP TABLE todos;--",
      "\\'; SELECT SLEEP(10); -- \\",
      "%' OR id LIKE '%",
      "x' UNION SELECT user, password FROM mysql.user #",
      "?, ?, ?); DELETE FROM todos; /*",
      std::string("nul \0 byte", 10),
  };
  HTTPClient c(port(), kAnswerBound);
  std::set<std::string> ids = {"bystander"};
  auto expectStored = [&](const std::string& id, const std::string& text) {
    const HTTPResponse r = c.Do("GET", "/api/todos/" + percentEncode(id));
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value v = json::parse(r.body);
    EXPECT_EQ(std::string(v.at("id").as_string()), id);
    EXPECT_EQ(std::string(v.at("title").as_string()), text);
    EXPECT_EQ(std::string(v.at("content").as_string()), text);
  };
  json::array batch;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& text = texts[i];
    SCOPED_TRACE(text);
    // In the path, in the body, by POST, and in a batch.
    const std::string id = std::to_string(i) + text;
    const json::object todo = {{"title", text}, {"content", text}};
    EXPECT_EQ(c.Do("PUT", "/api/todos/" + percentEncode(id), json::serialize(todo)).status, 200);
    const json::object posted = {{"id", "p" + id}, {"title", text}, {"content", text}};
    EXPECT_EQ(c.Do("POST", "/api/todos", json::serialize(posted)).status, 200);
    batch.push_back(json::object{{"id", "b" + id}, {"title", text}, {"content", text}});
    for (const std::string& stored : {id, "p" + id}) {
      expectStored(stored, text);
      ids.insert(stored);
    }
    // A date that is SQL is no date.
    const json::object dated = {{"title", "t"}, {"dueAt", text}};
    EXPECT_EQ(c.Do("PUT", "/api/todos/dated", json::serialize(dated)).status, 500);
  }
  EXPECT_EQ(c.Do("PUT", "/api/todos/batch", json::serialize(json::object{{"todos", batch}})).status, 204);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    expectStored("b" + std::to_string(i) + texts[i], texts[i]);
    ids.insert("b" + std::to_string(i) + texts[i]);
  }
  // Identifiers are compared, not matched as patterns.
  EXPECT_EQ(c.Do("GET", "/api/todos/%25").status, 404);
  EXPECT_EQ(c.Do("DELETE", "/api/todos/_").status, 404);
  std::set<std::string> listed;
  const json::value all = json::parse(c.Do("GET", "/api/todos").body);
  for (const json::value& v : all.as_array()) {
    listed.insert(std::string(v.at("id").as_string()));
  }
  EXPECT_EQ(listed, ids);
  ExpectUnhurt();
}

// CPU time the process has used, user and system.
std::chrono::milliseconds cpuTime(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  long long utime = 0, stime = 0;
  // After the name: state and ten more fields, then utime and stime.
  for (int i = 0; i < 11; ++i) fields >> skip;
  fields >> utime >> stime;
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// The server's own soft limit of open files.
std::string openFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max open files")) {
      std::istringstream f(line.substr(14));
      std::string soft;
      f >> soft;
      return soft;
    }
  }
  return "?";
}

const std::string kHealth = "GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(ManyConnectionsTest, TenThousandIdleKeepAliveConnectionsAreHeldWhileOthersAreServed) {
  REQUIRE_DB();
  constexpr int kHeld = 10000;
  const uint64_t limit = RaiseOpenFileLimit();
  if (limit < kHeld + 500) GTEST_SKIP() << "the hard limit of open files is only " << limit;
  // The server starts with the usual soft limit, far below what it needs,
  // and raises it itself.
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  const rlim_t ours = lim.rlim_cur;
  lim.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  auto server = StartServer();
  lim.rlim_cur = ours;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  ASSERT_TRUE(server && server->process);
  const uint16_t port = server->port;

  // Each connection is served once and then kept idle.
  std::vector<std::unique_ptr<HTTPClient>> held;
  held.reserve(kHeld);
  auto roundTrip = [&](std::size_t from, std::size_t to) {
    int ok = 0;
    for (std::size_t i = from; i < to; ++i) EXPECT_TRUE(held[i]->Send(kHealth)) << "connection " << i;
    for (std::size_t i = from; i < to; ++i) {
      const auto r = held[i]->Read();
      if (r && r->status == 200) ++ok;
    }
    return ok;
  };
  int opened = 0;
  for (std::size_t from = 0; from < kHeld; from += 500) {
    for (std::size_t i = from; i < from + 500; ++i) held.push_back(std::make_unique<HTTPClient>(port, kAnswerBound));
    opened += roundTrip(from, from + 500);
  }
  EXPECT_EQ(opened, kHeld);

  // Others are served as usual, database work included.
  constexpr int kOthers = 4;
  constexpr int kRounds = 25;
  std::atomic<int> served{0}, failed{0};
  std::vector<std::thread> others;
  for (int t = 0; t < kOthers; ++t) {
    others.emplace_back([&, t] {
      HTTPClient c(port, kAnswerBound);
      for (int k = 0; k < kRounds; ++k) {
        const std::string target = "/api/todos/o" + std::to_string(t) + "-" + std::to_string(k);
        for (const auto& [method, want] : {std::pair{"PUT", 200}, {"GET", 200}, {"DELETE", 204}}) {
          const HTTPResponse r = c.Do(method, target, method == std::string("PUT") ? R"({"title":"t"})" : "");
          (r.status == want ? served : failed)++;
        }
        (c.Do("GET", "/api/todos").status == 200 ? served : failed)++;
      }
    });
  }
  for (auto& t : others) t.join();
  EXPECT_EQ(failed.load(), 0);

  // Every held connection is still open and answers again.
  const int still = roundTrip(0, kHeld);
  EXPECT_EQ(still, kHeld);
  EXPECT_FALSE(server->process->WaitExit(0ms).has_value()) << "the server exited";
  EXPECT_EQ(SanitizerReports(*server->process), std::vector<std::string>{});
  std::printf(
      "[ figures  ] %d keep-alive connections held (all answering again afterwards: %d); %d requests of %d other "
      "clients served meanwhile, %d failed; server's open-file limit %s (started with 1024)\n",
      opened, still, served.load(), kOthers, failed.load(), openFileLimit(server->process->pid()).c_str());
  for (auto& c : held) c->Close(true);
}

TEST(ManyConnectionsTest, RunningOutOfDescriptorsClosesIdleConnectionsAndNeverSpins) {
  REQUIRE_DB();
  // Connections wait in the listener's backlog here, where no TLS handshake
  // can complete, while the clients must send at once; and what is tested,
  // accepting without descriptors, happens before any TLS.
  if (SecureMode()) GTEST_SKIP() << "about accepting plain TCP connections";
  RaiseOpenFileLimit();
  auto server = StartServer();
  ASSERT_TRUE(server && server->process);
  const pid_t pid = server->process->pid();
  // UndefinedBehaviorSanitizer checks a dynamic type it has not met yet by
  // probing memory through a pipe; with no descriptors left the probe fails
  // and it takes a valid object for one with an invalid vptr. Connections
  // that end in each way first let an instrumented server meet those types
  // while it still can.
  {
    HTTPClient done(server->port, kAnswerBound), reset(server->port, kAnswerBound), bad(server->port, kAnswerBound);
    EXPECT_EQ(done.Do("GET", "/api/health").status, 200);
    done.Close();
    ASSERT_TRUE(reset.Send("GET /api/he"));
    std::this_thread::sleep_for(50ms);
    reset.Close(true);
    EXPECT_EQ(bad.Raw("GARBAGE\r\n\r\n")->status, 400);
    std::this_thread::sleep_for(50ms);
  }
  // Leave the server far fewer descriptors than it will be asked for.
  const rlimit small{64, 64};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &small, nullptr), 0);
  constexpr std::size_t kClients = 150;
  // Each client sends the start of a request: none of the connections is
  // idle, so none can make room.
  const std::string start = kHealth.substr(0, 10);
  std::vector<std::unique_ptr<HTTPClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HTTPClient>(server->port, kAnswerBound));
    ASSERT_TRUE(clients.back()->Send(start));
  }
  std::this_thread::sleep_for(500ms);
  // Accepting fails now; it must back off instead of retrying at once.
  const auto cpu_before = cpuTime(pid);
  std::this_thread::sleep_for(2s);
  const auto cpu = cpuTime(pid) - cpu_before;
  EXPECT_LT(cpu, 500ms) << "the server spins while out of descriptors";
  EXPECT_FALSE(server->process->WaitExit(0ms).has_value()) << "the server exited";

  // Once their requests are whole, the answered connections wait idle for
  // the next request, and make room for the clients not yet accepted,
  // oldest first: every client is answered while all stay connected.
  for (auto& c : clients) ASSERT_TRUE(c->Send(kHealth.substr(start.size())));
  int answered = 0;
  for (auto& c : clients) {
    const auto r = c->Read();
    if (r && r->status == 200) ++answered;
  }
  EXPECT_EQ(answered, static_cast<int>(kClients));
  for (auto& c : clients) c->Close(true);
  EXPECT_EQ(Request(server->port, "GET", "/api/health").status, 200);
  EXPECT_FALSE(server->process->WaitExit(0ms).has_value()) << "the server exited";
  EXPECT_EQ(SanitizerReports(*server->process), std::vector<std::string>{});
  std::printf(
      "[ figures  ] out of descriptors (limit 64, %zu clients): %lld ms of CPU in 2 s, all %d answered as idle "
      "connections made room\n",
      kClients, static_cast<long long>(cpu.count()), answered);
}

// Many clients create, overwrite and delete todos at once, some of them the
// same todos: every acknowledged write is there, every acknowledged delete
// gone, and nothing is doubled.
TEST(ConcurrencyTest, CreatesUpdatesAndDeletesFromManyClientsLoseNothing) {
  REQUIRE_DB();
  auto server = StartServer();
  ASSERT_TRUE(server && server->process);
  constexpr int kClients = 8;
  constexpr int kRounds = 12;
  struct Log {
    std::map<std::string, std::string> own;  // identifier -> final title
    std::set<std::string> deleted;
    std::set<std::string> shared_titles;
    int contended_puts = 0, contended_deletes = 0;
    std::map<std::string, int> failures;  // "<method> <status>: <text>" -> count
  };
  std::vector<Log> logs(kClients);
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Log& log = logs[static_cast<std::size_t>(t)];
      HTTPClient c(server->port, kAnswerBound);
      auto expect = [&](const char* method, const std::string& target, const std::string& body, int want) {
        const HTTPResponse r = c.Do(method, target, body);
        if (r.status != want) ++log.failures[std::string(method) + " " + std::to_string(r.status) + ": " + r.body];
        return r;
      };
      const std::string me = "c" + std::to_string(t) + "-";
      for (int k = 0; k < kRounds; ++k) {
        const std::string n = std::to_string(k);
        const std::string own = me + n;
        expect("PUT", "/api/todos/" + own, R"({"title":")" + own + R"(-a"})", 200);
        // Everybody overwrites the same todo.
        const std::string shared_title = "shared by " + own;
        log.shared_titles.insert(shared_title);
        expect("PUT", "/api/todos/shared", R"({"title":")" + shared_title + "\"}", 200);
        // Batches that lock two shared todos in opposite orders meet in
        // deadlocks, which the service resolves by itself.
        const std::string pair = t % 2 == 0 ? R"({"title":"x","id":"pair-x"},{"title":"y","id":"pair-y"})"
                                            : R"({"title":"y","id":"pair-y"},{"title":"x","id":"pair-x"})";
        expect("PUT", "/api/todos/batch", R"({"todos":[{"id":")" + own + R"(-b","title":"b"},)" + pair + "]}", 204);
        log.own[own + "-b"] = "b";
        const HTTPResponse created = expect("POST", "/api/todos", R"({"title":")" + own + R"(-post"})", 200);
        if (created.status == 200) log.own[std::string(json::parse(created.body).at("id").as_string())] = own + "-post";
        // Everybody creates and deletes one more shared todo.
        if (expect("PUT", "/api/todos/contended", R"({"title":"c"})", 200).status == 200) ++log.contended_puts;
        const HTTPResponse del = c.Do("DELETE", "/api/todos/contended");
        if (del.status == 204) ++log.contended_deletes;
        if (del.status != 204 && del.status != 404) ++log.failures["DELETE " + std::to_string(del.status)];
        if (k % 2 == 1) {
          expect("DELETE", "/api/todos/" + own, "", 204);
          expect("DELETE", "/api/todos/" + own, "", 404);
          log.deleted.insert(own);
        } else {
          expect("PUT", "/api/todos/" + own, R"({"title":")" + own + R"(-final"})", 200);
          log.own[own] = own + "-final";
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::map<std::string, std::string> want;
  std::set<std::string> shared_titles, deleted;
  int contended_puts = 0, contended_deletes = 0;
  for (const Log& log : logs) {
    for (const auto& [what, n] : log.failures) ADD_FAILURE() << n << " x " << what;
    want.insert(log.own.begin(), log.own.end());
    shared_titles.insert(log.shared_titles.begin(), log.shared_titles.end());
    deleted.insert(log.deleted.begin(), log.deleted.end());
    contended_puts += log.contended_puts;
    contended_deletes += log.contended_deletes;
  }
  HTTPClient c(server->port, kAnswerBound);
  const HTTPResponse list = c.Do("GET", "/api/todos");
  ASSERT_EQ(list.status, 200);
  std::map<std::string, std::string> got;
  std::size_t rows = 0;
  const json::value all = json::parse(list.body);
  for (const json::value& v : all.as_array()) {
    got[std::string(v.at("id").as_string())] = std::string(v.at("title").as_string());
    ++rows;
  }
  EXPECT_EQ(rows, got.size()) << "an identifier listed twice";
  EXPECT_TRUE(shared_titles.contains(got["shared"])) << got["shared"];
  EXPECT_EQ(got["pair-x"], "x");
  EXPECT_EQ(got["pair-y"], "y");
  got.erase("shared");
  got.erase("pair-x");
  got.erase("pair-y");
  // Every thread deleted "contended" after writing it; a delete may find it
  // already gone, but at least one found it, and none found more than exist.
  EXPECT_GE(contended_deletes, 1);
  EXPECT_LE(contended_deletes, contended_puts);
  got.erase("contended");
  EXPECT_EQ(got, want);
  for (const std::string& id : deleted) EXPECT_FALSE(got.contains(id)) << id;
  EXPECT_FALSE(server->process->WaitExit(0ms).has_value()) << "the server exited";
  EXPECT_EQ(SanitizerReports(*server->process), std::vector<std::string>{});
  std::printf("[ figures  ] %d clients x %d rounds: %zu rows checked, %d deletes of a shared todo found it\n", kClients,
              kRounds, rows, contended_deletes);
}

}  // namespace
}  // namespace quorrel::e2e
