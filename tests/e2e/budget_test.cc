// The body budget on the real binary: bodies take it as they arrive, so
// heads that announce large bodies and send none take nothing; requests
// whose bodies would take the buffered bytes beyond QUORREL_BODY_BUDGET wait
// a bounded time for others to give theirs back, then are refused with 503;
// a waiting request whose client leaves is dropped; and every request
// answered with success is stored whole.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBudget = 1024 * 1024;
// Two such bodies don't fit in the budget at once.
constexpr std::size_t kBodyBytes = 600 * 1024;

// A batch of one todo titled `title`, padded with blanks to kBodyBytes.
std::string batchBody(const std::string& title) {
  std::string body = R"({"todos":[{"title":")" + title + R"("}]})";
  body.resize(kBodyBytes, ' ');
  return body;
}

std::string batchHead(std::size_t length) {
  return "PUT /api/todos/batch HTTP/1.1\r\nHost: t\r\n" + CredentialsLine() +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

void sendAll(Connection& conn, std::string_view bytes) { ASSERT_TRUE(conn.WriteAll(bytes)) << "send failed"; }

// The status of the first answer on `conn` within `bound`, or 0 when none came.
int answerWithin(Connection& conn, std::chrono::milliseconds bound) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (conn.ReadUntil(got, until) != Connection::Got::kBytes) return 0;
  }
  return got.starts_with("HTTP/1.1 ") ? std::stoi(got.substr(9, 3)) : 0;
}

TEST(BodyBudgetTest, SilentHeadsOfLargeBodiesLeaveWritesGoing) {
  if (TestServerDSN().empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  const auto server = StartServer();
  ASSERT_TRUE(server && server->process);
  std::vector<std::unique_ptr<Connection>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(Connection::Open(server->port));
    ASSERT_TRUE(silent.back());
    sendAll(*silent.back(), batchHead(64 * 1024 * 1024));
  }
  const auto conn = Connection::Open(server->port);
  ASSERT_TRUE(conn);
  sendAll(*conn, "POST /api/todos HTTP/1.1\r\nHost: t\r\n" + CredentialsLine() +
                     "Content-Length: 13\r\n\r\n{\"title\":\"s\"}");
  EXPECT_EQ(answerWithin(*conn, 15s), 200);
}

TEST(BodyBudgetTest, RequestsBeyondTheBudgetWaitABoundedTime) {
  if (TestServerDSN().empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  const auto server = StartServer(
      {{"QUORREL_BODY_BUDGET", std::to_string(kBudget / 1024) + "KiB"}, {"QUORREL_BODY_BUDGET_WAIT", "1s"}});
  ASSERT_TRUE(server && server->process);

  // A takes most of the budget with three quarters of its body.
  const std::string a = batchBody("a");
  const auto fa = Connection::Open(server->port);
  ASSERT_TRUE(fa);
  sendAll(*fa, "GET /api/health HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_EQ(answerWithin(*fa, 15s), 200);
  sendAll(*fa, batchHead(a.size()) + a.substr(0, a.size() * 3 / 4));
  // Only once the server has read them are they sure to be taken before
  // B's: otherwise A may be the one to wait.
  ASSERT_TRUE(Eventually([&] { return fa->Delivered(); })) << "the server never read A's body";

  // B, complete, doesn't fit beside A: it waits.
  const std::string b = batchBody("b");
  const auto fb = Connection::Open(server->port);
  ASSERT_TRUE(fb);
  sendAll(*fb, batchHead(b.size()) + b);
  EXPECT_EQ(answerWithin(*fb, 300ms), 0) << "answered while the budget was taken";

  // C waits behind B, then leaves: it is dropped, and stores nothing.
  const auto fc = Connection::Open(server->port);
  ASSERT_TRUE(fc);
  sendAll(*fc, batchHead(kBodyBytes) + R"({"todos":[{"title":"c"}]})");
  fc->Close();

  // B's wait ends: it is refused, to be sent again later.
  EXPECT_EQ(answerWithin(*fb, 15s), 503);
  fb->Close();

  // A gets the room B gave back, and B sent again goes through.
  sendAll(*fa, std::string_view(a).substr(a.size() * 3 / 4));
  EXPECT_EQ(answerWithin(*fa, 30s), 204);
  fa->Close();
  HTTPClient client(server->port);
  EXPECT_EQ(client.Do("PUT", "/api/todos/batch", b).status, 204);

  // A body larger than the whole budget waits until it is alone, then goes.
  std::string d = R"({"todos":[{"title":"d"}]})";
  d.resize(kBudget + 1, ' ');
  EXPECT_EQ(client.Do("PUT", "/api/todos/batch", d).status, 204);

  const HTTPResponse list = client.Do("GET", "/api/todos");
  ASSERT_EQ(list.status, 200);
  std::set<std::string> titles;
  const boost::json::value listed = boost::json::parse(list.body);
  for (const auto& v : listed.as_array()) {
    titles.insert(std::string(v.at("title").as_string()));
  }
  EXPECT_EQ(titles, (std::set<std::string>{"a", "b", "d"}));
}

}  // namespace
}  // namespace quorrel::e2e
