#include "internal/platform/sql/silence.h"

#include <poll.h>

#include <cstdlib>
#include <string_view>

#include "internal/platform/sql/connection.h"

namespace quorrel::platform::sql {

namespace {

// The watch of the statement running on this thread; none while a check
// talks to the server, so that the check's own waits are plain ones.
thread_local SilenceWatch* current = nullptr;

// How long a check may take, connecting included.
constexpr std::chrono::seconds kCheckTimeout{2};
// The least time the server must have held the session idle: a second less
// than the silence, so that an answer sent just before the check had time
// to arrive.
constexpr long kIdleSeconds = 2;

bool somethingToRead(int fd) {
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace

base::Result<std::string> ServerName(Conn& conn) {
  MYSQL* m = conn.mysql.get();
  constexpr std::string_view kQuery = "SELECT CONCAT(@@hostname, ':', @@port)";
  if (mysql_real_query(m, kQuery.data(), kQuery.size()) != 0) return std::unexpected(errorOf(m));
  const ResultPtr result(mysql_store_result(m));
  if (!result) return std::unexpected(errorOf(m));
  MYSQL_ROW row = mysql_fetch_row(result.get());
  return std::string(row != nullptr && row[0] != nullptr ? row[0] : "");
}

SilenceWatch::SilenceWatch(Conn& conn, const Config& cfg) noexcept : conn_(conn), cfg_(cfg), outer_(current) {
  current = this;
}

SilenceWatch::~SilenceWatch() { current = outer_; }

SilenceWatch* SilenceWatch::For(int fd) noexcept { return current != nullptr && current->conn_.fd == fd ? current : nullptr; }

void SilenceWatch::Interrupt() noexcept { conn_.Interrupt(kInterruptAnswerLost); }

bool SilenceWatch::AnswerLost() noexcept {
  if (conn_.server.empty() || somethingToRead(conn_.fd)) return false;
  const unsigned long id = mysql_thread_id(conn_.mysql.get());
  current = nullptr;
  struct Restore {
    SilenceWatch* self;
    ~Restore() { current = self; }
  } restore{this};

  Config cfg = cfg_;
  cfg.timeout = cfg.read_timeout = cfg.write_timeout = std::chrono::milliseconds(kCheckTimeout);
  const auto ctx = base::Context::Background().WithDeadline(base::Context::Clock::now() + kCheckTimeout);
  auto side = dial(cfg, ctx);
  if (!side) return false;
  MYSQL* m = side->get();
  const std::string query =
      "SELECT CONCAT(@@hostname, ':', @@port), p.COMMAND, p.TIME FROM (SELECT 1) AS one "
      "LEFT JOIN information_schema.PROCESSLIST AS p ON p.ID = " + std::to_string(id);
  if (mysql_real_query(m, query.data(), query.size()) != 0) return false;
  const ResultPtr result(mysql_store_result(m));
  if (!result) return false;
  MYSQL_ROW row = mysql_fetch_row(result.get());
  if (row == nullptr || row[0] == nullptr || row[1] == nullptr || row[2] == nullptr) return false;
  // Another server (a balancer may send the check elsewhere) knows nothing
  // of this session, whatever its numbers.
  if (conn_.server != row[0] || std::string_view(row[1]) != "Sleep") return false;
  if (std::strtol(row[2], nullptr, 10) < kIdleSeconds) return false;
  return !somethingToRead(conn_.fd);
}

}  // namespace quorrel::platform::sql
