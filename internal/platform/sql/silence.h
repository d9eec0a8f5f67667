#pragma once

// Private to platform/sql: noticing an answer that the server will never
// send.

#include <chrono>
#include <string>

#include "internal/base/error.h"
#include "internal/platform/sql/dsn.h"

namespace quorrel::platform::sql {

class Conn;

// A wait for an answer that goes this long without a byte asks the server
// whether it still works on the statement, and asks again after each such
// stretch.
inline constexpr std::chrono::milliseconds kSilenceCheckEvery{5000};

// How the server names itself ("host:port", as @@hostname and @@port say):
// the same on every connection to one server, through any relay or
// balancer. Runs a query on `conn`.
base::Result<std::string> ServerName(Conn& conn);

// While it lives, the waits of the calling thread for an answer on `conn`
// look for a lost answer: a server that has ended its work on the
// connection's statement, and waits for the next one, while the client
// still waits for the answer (a server fault seen on Galera nodes when a
// conflicting write from another node aborts a statement at the wrong
// moment). Nested watches on one thread are not supported.
class SilenceWatch {
 public:
  SilenceWatch(Conn& conn, const Config& cfg) noexcept;
  ~SilenceWatch();
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

  // The watch of the calling thread for the connection on socket `fd`, or
  // nullptr.
  static SilenceWatch* For(int fd) noexcept;

  // Whether the answer on the watched connection was lost: asked on a
  // connection of its own, the same server holds the connection's session
  // idle for at least two seconds, and nothing has come to be read. False
  // whenever that cannot be told for sure.
  bool AnswerLost() noexcept;
  // Shuts the watched connection down (kInterruptAnswerLost).
  void Interrupt() noexcept;

 private:
  Conn& conn_;
  const Config& cfg_;
  SilenceWatch* outer_;
};

}  // namespace quorrel::platform::sql
