#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorrel::platform::sql::testing {

// A TCP relay on loopback to the TCP server of a data-source name, standing in
// for a network or a load balancer that fails under a connection. Every
// connection it accepts is joined to a new connection to the server, unless
// told otherwise. Destroy the clients' connections first: the destructor
// cuts every connection still open.
class Relay {
 public:
  explicit Relay(const std::string &server_dsn);
  ~Relay();
  Relay(const Relay &) = delete;
  Relay &operator=(const Relay &) = delete;

  // The port it listens on; 0 when it could not listen.
  uint16_t port() const { return port_; }
  // `dsn` with the relay's address in place of the server's.
  std::string DSN(const std::string &dsn) const;
  // Connections accepted so far.
  int accepted() const { return accepted_.load(); }
  // The next `n` connections are closed as soon as they are accepted, as a
  // balancer does when its server dies during the handshake.
  void DropNext(int n) { drop_ += n; }
  // The next bytes a server sends on any connection are dropped and that
  // connection cut on both sides: whatever the server was answering, it did,
  // and the client never learns of it.
  void CutNextAnswer() { cut_ = true; }
  // The same for the answer to the next request whose bytes hold `marker`
  // (a statement's text, or a parameter's value), and `before_cut` runs
  // once that answer has come and before the cut: what another client does
  // while this one still waits for its answer.
  void CutAnswerTo(std::string marker, std::function<void()> before_cut = {});
  // The next request whose bytes hold `marker` never reaches the server: its
  // connection is cut on both sides instead, as by a server that died before
  // it could read the request.
  void CutRequestTo(std::string marker);
  // The answer to the next request whose bytes hold `marker`, and everything
  // its server sends on that connection after it, never reaches the client,
  // though the connection stays open: a server that has done the work and
  // waits for the next request while its client waits for the answer.
  void LoseAnswerTo(std::string marker);
  // Every connection open now is cut on both sides when its client next
  // sends, before a byte reaches the server: a server behind a balancer
  // that died without a word, which a client learns only by sending.
  void SilenceOpenConnections() { ++silenced_; }

 private:
  void accept();
  void copy(int from, int to, bool answers, int generation);

  uint16_t target_ = 0;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> drop_{0};
  std::atomic<bool> cut_{false};
  std::atomic<bool> lose_{false};
  std::atomic<int> silenced_{0};  // connections of an earlier generation are cut
  std::mutex mu_;
  std::string marker_;                // guarded by mu_
  // What becomes of the request that holds marker_, guarded by mu_.
  enum class Fate { kAnswerCut, kAnswerLost, kRequestCut } fate_ = Fate::kAnswerCut;
  std::function<void()> before_cut_;  // guarded by mu_
  std::vector<int> fds_;  // owned by the accepting thread until it ends
  std::vector<std::jthread> pipes_;
  std::jthread accepter_;
};

}  // namespace quorrel::platform::sql::testing
