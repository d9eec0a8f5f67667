/*
 * Checks the log from two sides: the exact text AppendLine produces for fixed records, and the
 * completeness of what several threads log at once. The second test collects output through the
 * constructor's callback and counts lines only after the log is destroyed, since the destructor
 * delivers the last of them.
 */
#include "cmd/server/access_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorrel::server {
namespace {

using namespace std::chrono_literals;

TEST(AccessLogTest, WritesOneCommonLineWithoutTheQuery) {
  // The line shows local time, so the zone is pinned for the expected +0000; tzset makes the
  // change take effect, as localtime_r need not reread TZ.
  setenv("TZ", "UTC", 1);
  tzset();
  // 2026-12-14 16:18:35 UTC
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1797265115));
  struct Case {
    std::string name;
    platform::http::RequestRecord record;
    std::string want;
  };
  const Case cases[] = {
      {"plain",
       {.method = "GET", .target = "/api/todos?token=secret", .remote = "127.0.0.1:5000", .status = 200,
        .response_bytes = 1234, .start = at, .duration = 512us},
       "127.0.0.1:5000 - - [14/Dec/2026:16:18:35 +0000] \"GET /api/todos HTTP/1.1\" 200 1234 0.000512\n"},
      {"control characters, quotes and non-ASCII bytes",
       {.method = "PUT", .target = "/a\"b\\c\n\x1b[31m\xc3\xa9", .remote = "[::1]:80", .version = 10,
        .status = 404, .start = at, .duration = 2s},
       "[::1]:80 - - [14/Dec/2026:16:18:35 +0000] \"PUT /a\\x22b\\x5cc\\x0a\\x1b[31m\\xc3\\xa9 HTTP/1.0\" 404 0 "
       "2.000000\n"},
      {"the credential's name, its blanks and quotes escaped",
       {.method = "GET", .target = "/api/todos", .remote = "127.0.0.1:5000", .user = "ci bot\"1", .status = 200,
        .start = at, .duration = 1us},
       "127.0.0.1:5000 - ci\\x20bot\\x221 [14/Dec/2026:16:18:35 +0000] \"GET /api/todos HTTP/1.1\" 200 0 0.000001\n"},
      {"refused unread, client gone",
       {.start = at}, "- - - [14/Dec/2026:16:18:35 +0000] \"-\" 499 0 0.000000\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string line;
    AccessLog::AppendLine(line, c.record);
    EXPECT_EQ(line, c.want);
  }
}

TEST(AccessLogTest, EveryLineOfEveryThreadIsWrittenWhole) {
  // Declared outside the block so that both outlive the log, whose destructor still calls the
  // callback.
  std::mutex mu;
  std::string written;
  constexpr int kThreads = 4;
  // A line here is 75 bytes, so 437 of them reach the 32768-byte limit and each thread produces
  // nearly seven buffers' worth.
  constexpr int kLines = 3000;  // enough to fill a buffer and flush while requests go on
  {
    AccessLog log([&](std::string_view text) {
      std::lock_guard lock(mu);
      written.append(text);
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        const std::string target = "/thread/" + std::to_string(t);
        for (int i = 0; i < kLines; ++i) {
          log.OnRequestEnd({.method = "GET", .target = target, .status = 200, .start = std::chrono::system_clock::now()});
        }
      });
    }
    // All threads must finish before the log goes out of scope, as they use it by reference.
    for (std::thread& t : threads) t.join();
  }  // destroying the log writes the rest
  std::vector<int> per_thread(kThreads);
  std::size_t start = 0;
  int lines = 0;
  while (start < written.size()) {
    const std::size_t end = written.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = written.substr(start, end - start);
    const std::size_t at = line.find("\"GET /thread/");
    ASSERT_NE(at, std::string::npos) << line;
    // The searched text is 13 characters long, so the thread's digit follows it. One digit is
    // read, which limits kThreads to 10.
    ++per_thread[static_cast<std::size_t>(line[at + 13] - '0')];
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
  // Counting per thread also catches a line lost by one thread and doubled by another, which the
  // total would hide.
  for (const int n : per_thread) EXPECT_EQ(n, kLines);
}

}  // namespace
}  // namespace quorrel::server
