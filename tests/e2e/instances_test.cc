// Two server processes on one database, as behind a load balancer: todos
// created through either, with identifiers the servers mint, are all stored
// and none replaces another.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/sql/sql.h"
#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace json = boost::json;
namespace sql = platform::sql;
using Clock = std::chrono::steady_clock;

// What one client thread sent and what was acknowledged.
struct Sent {
  // Keyed by the id in the server's answer, so the check after the run can look up each stored row
  // directly.
  std::map<std::string, std::string> created;  // acknowledged creates: id -> title
  std::vector<std::string> batched;            // titles of acknowledged batches
  // Counted before sending, so it includes failures; a whole batch counts as one request.
  int requests = 0;
  std::map<int, int> failures;  // status -> count
};

// Nothing is escaped here, so a title must hold no quotes or backslashes; the titles below are
// only letters, digits and hyphens.
std::string titleBody(const std::string& title) { return R"({"title":")" + title + R"(","content":"x"})"; }

TEST(InstancesTest, MintedIdentifiersFromTwoProcessesNeverReplaceATodo) {
  if (TestServerDSN().empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  auto a = StartServer();
  ASSERT_TRUE(a && a->process);
  // The second process on the first one's database.
  uint16_t b_port = 0;
  const auto b = StartSecondInstance(*a, b_port);
  ASSERT_TRUE(b);

  // Each process gets clients creating one by one and clients sending
  // batches, all without identifiers, as fast as they are answered, for a
  // set time or until each has sent its share: what the test stores and
  // keeps must not grow with the machine's speed.
  constexpr auto kLoad = 4s;
  constexpr int kCreatesEach = 1500;
  constexpr int kBatchesEach = 200;
  constexpr int kCreators = 2;
  constexpr int kBatchers = 1;
  constexpr int kBatchSize = 25;
  const uint16_t ports[] = {a->port, b_port};
  std::vector<Sent> sent(2 * (kCreators + kBatchers));
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> clients;
    for (std::size_t c = 0; c < sent.size(); ++c) {
      clients.emplace_back([&, c] {
        Sent& log = sent[c];
        const uint16_t port = ports[c % 2];
        const bool batcher = c / 2 >= kCreators;
        HTTPClient client(port, 15s);
        const std::string me = "c" + std::to_string(c) + "-";
        const int most = batcher ? kBatchesEach : kCreatesEach;
        for (int k = 0; !stop && k < most; ++k) {
          ++log.requests;
          if (!batcher) {
            const std::string title = me + std::to_string(k);
            const HTTPResponse r = client.Do("POST", "/api/todos", titleBody(title));
            if (r.status != 200) {
              ++log.failures[r.status];
              if (log.failures[r.status] == 1) ADD_FAILURE() << r.body;
              continue;
            }
            log.created[std::string(json::parse(r.body).at("id").as_string())] = title;
            continue;
          }
          std::string body = R"({"todos":[)";
          std::vector<std::string> titles;
          for (int i = 0; i < kBatchSize; ++i) {
            titles.push_back(me + std::to_string(k) + "-" + std::to_string(i));
            body += (i > 0 ? "," : "") + titleBody(titles.back());
          }
          const HTTPResponse r = client.Do("PUT", "/api/todos/batch", body + "]}");
          if (r.status != 204) {
            ++log.failures[r.status];
            if (log.failures[r.status] == 1) ADD_FAILURE() << r.body;
            continue;
          }
          log.batched.insert(log.batched.end(), titles.begin(), titles.end());
        }
      });
    }
    std::this_thread::sleep_for(kLoad);
    stop = true;
  }

  auto db = sql::Db::Open(a->dsn, {.max_open = 1, .max_idle = 1});
  ASSERT_TRUE(db.has_value());
  std::map<std::string, std::string> stored;  // id -> title
  std::map<std::string, int> copies;          // title -> rows
  {
    auto rows = (*db)->Query(base::Context::Background(), "SELECT id, title FROM todos");
    ASSERT_TRUE(rows.has_value()) << rows.error().text();
    std::string id, title;
    const sql::Dest dests[] = {&id, &title};
    while (rows->Next()) {
      ASSERT_TRUE(rows->Scan(dests).has_value());
      stored[id] = title;
      ++copies[title];
    }
    ASSERT_TRUE(rows->Err().has_value());
  }
  (*db)->Close();

  int requests = 0, creates = 0, batched = 0, failed = 0, lost = 0, replaced = 0;
  for (const Sent& log : sent) {
    requests += log.requests;
    for (const auto& [status, n] : log.failures) {
      failed += n;
      ADD_FAILURE() << n << " requests answered " << status;
    }
    for (const auto& [id, title] : log.created) {
      ++creates;
      const auto it = stored.find(id);
      if (it == stored.end()) {
        ++lost;
      } else if (it->second != title) {
        ++replaced;
      }
    }
    for (const std::string& title : log.batched) {
      ++batched;
      if (copies[title] != 1) ++lost;
    }
  }
  EXPECT_EQ(lost, 0) << "acknowledged todos missing";
  EXPECT_EQ(replaced, 0) << "acknowledged creates replaced by another todo";
  // Nothing but what was sent, each todo once.
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(creates + batched));
  EXPECT_GT(creates, 0);
  EXPECT_GT(batched, 0);
  EXPECT_EQ(SanitizerReports(*a->process), std::vector<std::string>{});
  EXPECT_EQ(SanitizerReports(*b), std::vector<std::string>{});
  std::printf(
      "[ figures  ] two processes, %lld s: %d requests, %d creates and %d batched todos acknowledged, "
      "%d failed; %zu rows, none missing or replaced\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kLoad).count()), requests, creates,
      batched, failed, stored.size());
}

}  // namespace
}  // namespace quorrel::e2e
