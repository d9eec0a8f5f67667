/*
 * Sends a real SIGHUP to the test process and checks that one succeeding and one failing reloader
 * each produce their log line, in the order added. The log callback hands the lines from the
 * reload thread to the test under a mutex and condition variable.
 */
#include "cmd/server/reload.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>

namespace quorrel::server {
namespace {

TEST(ReloadSignalTest, SighupRunsEveryReloaderAndLogsEachOutcome) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  auto reload = ReloadSignal::Install([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
  ASSERT_TRUE(reload.has_value()) << reload.error().text();
  int runs = 0;
  (*reload)->Add("certificates", [&runs] {
    ++runs;
    return base::OK();
  });
  (*reload)->Add("credentials", [] {
    return base::Status(std::unexpected(base::Internal("/etc/quorrel/tokens:3: want NAME SCOPE SHA256HEX")));
  });

  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);  // blocked here: only the reload thread takes it
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= 2; }));
  // Safe to read without an atomic: the increment precedes the first log line, whose mutex the
  // wait has since taken.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(lines[0], "Reloaded certificates");
  EXPECT_EQ(lines[1],
            "Reload of credentials failed, kept the previous one: /etc/quorrel/tokens:3: want NAME SCOPE SHA256HEX");
}

}  // namespace
}  // namespace quorrel::server
