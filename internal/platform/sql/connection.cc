#include "internal/platform/sql/connection.h"

#include <errmsg.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <limits>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/scope_exit.h"
#include "internal/platform/sql/errors.h"
#include "internal/platform/sql/silence.h"

namespace quorrel::platform::sql {

namespace {

using Clock = base::Context::Clock;

// Pairs mysql_thread_init with mysql_thread_end on every thread that talks to
// the server.
struct ThreadInit {
  ThreadInit() { mysql_thread_init(); }
  ~ThreadInit() { mysql_thread_end(); }
  ThreadInit(const ThreadInit&) = delete;
  ThreadInit& operator=(const ThreadInit&) = delete;
};

bool isClientErrno(unsigned number) {
  return (number >= CR_MIN_ERROR && number <= CR_MAX_ERROR) || (number >= 5000 && number < 6000);
}

base::Error mysqlError(unsigned number, const char* state, const char* message) {
  if (number == 0) return base::Internal("sql: MySQL client failed without an error number");
  if (isClientErrno(number)) {
    return base::Error(std::error_code(static_cast<int>(number), ClientCategory()), message);
  }
  std::string text = "Error ";
  text.append(std::to_string(number)).append(" (").append(state).append("): ").append(message);
  return base::Error(std::error_code(static_cast<int>(number), ServerCategory()), std::move(text));
}

unsigned ceilSeconds(Clock::duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  if (s < 1) return 1;
  if (s > std::numeric_limits<int>::max() / 1000) return std::numeric_limits<int>::max() / 1000;
  return static_cast<unsigned>(s);
}

// The event that ends the waits of the dial running on this thread; -1
// outside a dial.
thread_local int dial_cancel_fd = -1;

// Waits for the socket as the client library would itself, and, during a
// dial, for its cancellation too, which fails the wait. The library calls it
// on the calling thread for every wait of every connection; `timeout_ms` is
// -1 for none. A wait for an answer under a SilenceWatch asks the server,
// after each kSilenceCheckEvery without a byte, whether the answer was lost,
// and if so shuts the connection down, so that the statement fails as on a
// lost connection.
int waitIO(my_socket fd, my_bool is_read, int timeout_ms) {
  pollfd p[2] = {{.fd = fd, .events = static_cast<short>(is_read ? POLLIN : POLLOUT), .revents = 0},
                 {.fd = dial_cancel_fd, .events = POLLIN, .revents = 0}};
  const nfds_t n = dial_cancel_fd >= 0 ? 2 : 1;
  SilenceWatch* watch = is_read ? SilenceWatch::For(fd) : nullptr;
  constexpr int kEvery = static_cast<int>(kSilenceCheckEvery.count());
  for (;;) {
    const bool check = watch != nullptr && (timeout_ms < 0 || timeout_ms > kEvery);
    const int rc = ::poll(p, n, check ? kEvery : timeout_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (n == 2 && p[1].revents != 0) {
      errno = ECANCELED;
      return -1;
    }
    if (rc != 0 || !check) return rc;
    if (timeout_ms > 0) timeout_ms -= kEvery;
    if (watch->AnswerLost()) {
      watch->Interrupt();
      watch = nullptr;
    }
  }
}

bool bulkCapable(MYSQL* m) {
  unsigned long caps = 0;
  if (!mariadb_connection(m) ||
      mariadb_get_infov(m, MARIADB_CONNECTION_EXTENDED_SERVER_CAPABILITIES, &caps) != 0) {
    return false;
  }
  return (caps & (MARIADB_CLIENT_STMT_BULK_OPERATIONS >> 32)) != 0;
}

}  // namespace

void ensureThreadInit() { thread_local const ThreadInit kInit; }

base::Error errorOf(MYSQL* m) { return mysqlError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

base::Error errorOf(MYSQL_STMT* s) {
  return mysqlError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

bool breaksConnection(const base::Error& err) {
  if (err.code().category() == ClientCategory()) return true;
  return err.code().category() == ServerCategory() && IsConnectionLost(err);
}

Conn::Conn(MysqlPtr m)
    : mysql(std::move(m)), fd(mysql_get_socket(mysql.get())), bulk(bulkCapable(mysql.get())) {}

void Conn::Interrupt(Interruption why) noexcept {
  int expected = kNotInterrupted;
  if (interrupted.compare_exchange_strong(expected, why)) ::shutdown(fd, SHUT_RDWR);
}

bool Conn::LooksAlive() const noexcept {
  pollfd p{};
  p.fd = fd;
  p.events = POLLIN;
  return ::poll(&p, 1, 0) == 0;
}

base::Result<MysqlPtr> dial(const Config& cfg, const base::Context& ctx) {
  ensureThreadInit();
  MysqlPtr mysql(mysql_init(nullptr));
  if (!mysql) return std::unexpected(base::Internal("sql: cannot allocate a MySQL connection"));
  MYSQL* m = mysql.get();

  const bool tcp = cfg.net == "tcp";
  // Without this the client turns host "localhost" into its default socket.
  const unsigned protocol = tcp ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, cfg.charset.c_str());
  // A server must never make us read local files.
  const unsigned no_local_infile = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &no_local_infile);

  // The client applies the connect time-out to the handshake as well, so a
  // server that accepts and never answers cannot outlast the deadline.
  std::optional<Clock::duration> limit;
  if (cfg.timeout && cfg.timeout->count() > 0) limit = *cfg.timeout;
  if (ctx.deadline()) {
    const Clock::duration left = *ctx.deadline() - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(base::ErrDeadlineExceeded());
    if (!limit || left < *limit) limit = left;
  }
  if (limit) {
    const unsigned secs = ceilSeconds(*limit);
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &secs);
  }
  if (cfg.read_timeout && cfg.read_timeout->count() > 0) {
    const unsigned secs = ceilSeconds(*cfg.read_timeout);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &secs);
  }
  if (cfg.write_timeout && cfg.write_timeout->count() > 0) {
    const unsigned secs = ceilSeconds(*cfg.write_timeout);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &secs);
  }
  if (cfg.tls != TLSMode::kFalse) {
    const my_bool enforce = cfg.tls == TLSMode::kPreferred ? 0 : 1;
    const my_bool verify = cfg.tls == TLSMode::kTrue ? 1 : 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
    if (cfg.tls == TLSMode::kPreferred) {
      // Any TLS setting makes the client ask for TLS when the server offers it.
      mysql_optionsv(m, MYSQL_OPT_SSL_CIPHER, "");
    }
  }

  std::string host = "localhost";
  unsigned port = 0;
  const char* socket_path = nullptr;
  if (tcp) {
    const std::string_view addr = cfg.addr;
    const size_t colon = addr.rfind(':');
    std::string_view h = addr.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host = std::string(h);
    const std::string_view p = addr.substr(colon + 1);
    std::from_chars(p.data(), p.data() + p.size(), port);
  } else {
    socket_path = cfg.addr.c_str();
  }
  // Every wait of the client goes through waitIO, which ends the handshake
  // once `ctx` is cancelled: a server that accepts and never answers must
  // not hold the caller past its cancellation, deadline or not.
  mysql_optionsv(m, MARIADB_OPT_IO_WAIT, waitIO);
  const int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (cancel < 0) return std::unexpected(base::Internal("sql: cannot create an event for a connect"));
  const base::ScopeExit close_cancel([cancel] { ::close(cancel); });
  // Destroyed first: once it is gone, nothing writes to `cancel`.
  const std::stop_callback on_stop(ctx.token(), [cancel] { (void)::eventfd_write(cancel, 1); });
  dial_cancel_fd = cancel;
  const base::ScopeExit end_dial([] { dial_cancel_fd = -1; });

  const char* db = cfg.db_name.empty() ? nullptr : cfg.db_name.c_str();
  if (mysql_real_connect(m, host.c_str(), cfg.user.c_str(), cfg.password.c_str(), db, port, socket_path,
                         0) == nullptr) {
    if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
    return std::unexpected(errorOf(m));
  }
  if (auto st = ctx.Err(); !st) return std::unexpected(st.error());
  // The client may fall back to plain text when the server offers no TLS;
  // a name that asks for TLS must not get that.
  if ((cfg.tls == TLSMode::kTrue || cfg.tls == TLSMode::kSkipVerify) &&
      mysql_get_ssl_cipher(m) == nullptr) {
    return std::unexpected(base::Error(std::error_code(CR_SSL_CONNECTION_ERROR, ClientCategory()),
                                       "TLS/SSL error: SSL is required, but the server does not support it"));
  }
  return mysql;
}

}  // namespace quorrel::platform::sql
