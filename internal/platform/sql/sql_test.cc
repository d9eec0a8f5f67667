/*
 * Checks how instants are written as SQL text, and how a database handle fails: on a malformed
 * name, a missed deadline, a cancellation and use after closing. No real database is needed. The
 * connection tests point the handle at a loopback listener that never answers, so a ping gets its
 * TCP connection and then waits for a greeting that doesn't come. What ends that wait, and with
 * which error, is what they assert.
 */
#include "internal/platform/sql/sql.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stop_token>

namespace quorrel::platform::sql {
namespace {

using namespace std::chrono_literals;

TEST(FormatInstantTest, WritesUTCWithTheShortestFraction) {
  constexpr int64_t kMay1 = 1714521600;  // 2024-05-01T00:00:00Z
  struct Case {
    base::Instant t;
    std::string_view text;
  };
  // The clock is left out at exactly midnight with no fraction. 45296 is 12 * 3600 + 34 * 60 + 56,
  // hence 12:34:56. A fraction loses its trailing zeros but keeps the leading ones, so 100 ns
  // gives .0000001.
  const Case cases[] = {
      {base::Instant::FromUnix(kMay1, 0), "2024-05-01"},
      {base::Instant::FromUnix(kMay1, 500000000), "2024-05-01 00:00:00.5"},
      {base::Instant::FromUnix(kMay1 + 1, 0), "2024-05-01 00:00:01"},
      {base::Instant::FromUnix(kMay1 + 45296, 123456789), "2024-05-01 12:34:56.123456789"},
      {base::Instant::FromUnix(kMay1 + 45296, 100), "2024-05-01 12:34:56.0000001"},
      // A local reading at +05:30 is converted: 03:00 local is 21:30 the day before.
      {base::Instant::FromUnix(kMay1 - 9000, 0, 19800), "2024-04-30 21:30:00"},
      {base::Instant(), "0001-01-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatInstant(c.t), c.text);
  }
}

TEST(DbTest, OpenRejectsAMalformedName) {
  const auto db = Db::Open("tcp(127.0.0.1:3306/q");
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().text(), "invalid DSN: network address not terminated (missing closing brace)");
}

// A server that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one at bind; getsockname then reads it back
    // into the same struct.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }
  // Whether a connection waits to be accepted, within `timeout`.
  bool Connected(std::chrono::milliseconds timeout) const {
    // A listening socket polls readable once a connection is queued, which needs no accept. A
    // time-out gives 0 and an error -1, and both count as not connected.
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
  }
  // Accepts a connection and closes it at once.
  void Hangup() const { ::close(::accept(fd_, nullptr, nullptr)); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DbTest, ConnectingToASilentServerEndsAtTheDeadline) {
  const SilentServer server;
  auto db = Db::Open("u:pw@tcp(127.0.0.1:" + std::to_string(server.port()) + ")/q");
  ASSERT_TRUE(db.has_value());

  const base::CancelScope scope(1200ms);
  const auto start = std::chrono::steady_clock::now();
  const base::Status st = (*db)->Ping(scope.ctx());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrDeadlineExceeded())) << st.error().text();
  // An earlier return would mean that something other than the 1200 ms deadline ended the ping.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ((*db)->Stats().open, 0u);

  // The deadline is far off, so the error can come only from the cancellation.
  base::CancelScope cancelled(10s);
  cancelled.Cancel();
  const base::Status again = (*db)->Ping(cancelled.ctx());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(base::Is(again.error(), base::ErrCanceled()));
}

// Without a deadline or a time-out in the name, only cancellation ends a
// connect to a server that never finishes the handshake.
TEST(DbTest, CancellingEndsAConnectMidHandshake) {
  const SilentServer server;
  auto db = Db::Open("u:pw@tcp(127.0.0.1:" + std::to_string(server.port()) + ")/q");
  ASSERT_TRUE(db.has_value());
  std::stop_source stop;
  // A deferred launch would not start the ping until get(), and the wait for its connection below
  // would fail.
  auto ping = std::async(std::launch::async,
                         [&] { return (*db)->Ping(base::Context(stop.get_token(), std::nullopt)); });
  // Stopping before the client has connected would test a ping cancelled at its start instead.
  ASSERT_TRUE(server.Connected(5s));
  stop.request_stop();
  if (ping.wait_for(5s) != std::future_status::ready) {
    ADD_FAILURE() << "the connect went on after its cancellation";
    // Closing the connection lets a stuck ping fail, so that get() below returns instead of
    // hanging the test.
    server.Hangup();
  }
  const base::Status st = ping.get();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), base::ErrCanceled())) << st.error().text();
}

TEST(DbTest, ClosedHandleRefusesWork) {
  auto db = Db::Open("/q");
  ASSERT_TRUE(db.has_value());
  (*db)->Close();
  const auto r = (*db)->Exec(base::Context::Background(), "SELECT 1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), make_error_code(DriverErrc::kClosed));
}

}  // namespace
}  // namespace quorrel::platform::sql
