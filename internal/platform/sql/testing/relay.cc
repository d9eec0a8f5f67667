/*
 * Forwards loopback TCP connections to a database server and breaks them on demand, so a test can
 * make a client lose its connection at a chosen moment. One thread accepts clients and joins each
 * to a new server connection; two more threads per pair copy the bytes, one for each direction.
 * The copier of requests looks for the marker and sets a flag, and a copier of answers acts on it
 * when bytes next arrive from the server.
 */
#include "internal/platform/sql/testing/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <string_view>

#include "internal/platform/sql/dsn.h"

namespace quorrel::platform::sql::testing {

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

Relay::Relay(const std::string &server_dsn) {
  if (auto cfg = ParseDSN(server_dsn); cfg && cfg->net == "tcp") {
    const std::string_view addr = cfg->addr;
    std::from_chars(addr.data() + addr.rfind(':') + 1, addr.data() + addr.size(), target_);
  }
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back.
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr *>(&a), len) != 0 || ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  accepter_ = std::jthread([this] { accept(); });
}

Relay::~Relay() {
  stop_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  // The accepting thread appends to fds_ and pipes_, so it must end before they are walked here.
  if (accepter_.joinable()) accepter_.join();
  for (const int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  // Destroying the threads joins them. Descriptors are closed only afterwards, so no copier can
  // touch a number the system has since reused.
  pipes_.clear();
  for (const int fd : fds_) ::close(fd);
  ::close(listener_);
}

std::string Relay::DSN(const std::string &dsn) const {
  auto cfg = ParseDSN(dsn);
  if (!cfg) return dsn;
  cfg->net = "tcp";
  cfg->addr = "127.0.0.1:" + std::to_string(port_);
  return FormatDSN(*cfg);
}

void Relay::accept() {
  while (!stop_) {
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    ++accepted_;
    if (drop_.load() > 0) {
      --drop_;
      ::close(client);
      continue;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = loopback(target_);
    if (::connect(server, reinterpret_cast<const sockaddr *>(&a), sizeof a) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    fds_.push_back(client);
    fds_.push_back(server);
    // A connection stamped 0 is cut at its next request once silenced_ is 1; one accepted after
    // that is stamped 1 and passes.
    const int generation = silenced_.load();
    pipes_.emplace_back([this, client, server, generation] { copy(client, server, false, generation); });
    pipes_.emplace_back([this, client, server, generation] { copy(server, client, true, generation); });
  }
}

void Relay::CutAnswerTo(std::string marker, std::function<void()> before_cut) {
  const std::lock_guard lock(mu_);
  marker_ = std::move(marker);
  before_cut_ = std::move(before_cut);
  fate_ = Fate::kAnswerCut;
}

void Relay::LoseAnswerTo(std::string marker) {
  const std::lock_guard lock(mu_);
  marker_ = std::move(marker);
  fate_ = Fate::kAnswerLost;
}

void Relay::CutRequestTo(std::string marker) {
  const std::lock_guard lock(mu_);
  marker_ = std::move(marker);
  fate_ = Fate::kRequestCut;
}

void Relay::copy(int from, int to, bool answers, int generation) {
  char buf[16384];
  bool losing = false;  // this connection's answers go nowhere
  for (ssize_t n; (n = ::read(from, buf, sizeof buf)) > 0;) {
    if (!answers && generation < silenced_.load()) {
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
      return;
    }
    if (!answers) {
      const std::lock_guard lock(mu_);
      if (!marker_.empty() && std::string_view(buf, static_cast<size_t>(n)).find(marker_) != std::string_view::npos) {
        // An empty marker means nothing is armed, so clearing it limits the effect to one request.
        marker_.clear();
        if (fate_ == Fate::kRequestCut) {
          ::shutdown(from, SHUT_RDWR);
          ::shutdown(to, SHUT_RDWR);
          return;
        }
        (fate_ == Fate::kAnswerLost ? lose_ : cut_) = true;
      }
    }
    if (answers && cut_.exchange(false)) {
      std::function<void()> before_cut;
      {
        const std::lock_guard lock(mu_);
        // Taken out under the lock but run without it, so the callback may itself arm the relay.
        before_cut.swap(before_cut_);
      }
      if (before_cut) before_cut();
      ::shutdown(from, SHUT_RDWR);
      ::shutdown(to, SHUT_RDWR);
      return;
    }
    if (answers && (losing || lose_.exchange(false))) {
      // The exchange has used up the flag, so this local keeps later reads discarded too. Reading
      // goes on, which keeps the server from blocking on a full socket.
      losing = true;
      continue;
    }
    if (::write(to, buf, static_cast<size_t>(n)) != n) break;
  }
  ::shutdown(to, SHUT_WR);
}

}  // namespace quorrel::platform::sql::testing
