#pragma once

// Private to platform/http: one connection of the server.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/platform/http/body_budget.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/wire.h"

namespace quorrel::platform::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// One request on its way through a handler, shared between the connection
// and the worker that runs a blocking handler.
struct Exchange {
  // Relays a server shutdown to this request's context.
  struct StopRelay {
    std::stop_source* source;
    void operator()() const noexcept { source->request_stop(); }
  };

  Request req;
  Response res;
  std::stop_source stop;
  std::optional<std::stop_callback<StopRelay>> relay;
  const HandlerFunc* handler = nullptr;
  std::string_view pattern{};  // of the route chosen
  bool keep_alive = true;
  // The body bytes this request counts against the budget until answered.
  BodyGrant grant;
};

class Server;

// One connection. Every step runs on the connection's executor (a strand
// when several I/O threads run); each pending operation holds the session,
// which ends when none is left.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();
  // Closes the connection when it is waiting for a request that has not
  // begun to arrive (the server drains).
  void CloseIfIdle();

  // Starts watching for the client leaving while request `generation` is
  // still in its blocking handler.
  void WatchIfPending(uint64_t generation) {
    net::dispatch(socket_.get_executor(), [self = shared_from_this(), generation] {
      if (generation != self->generation_ || !self->pending_ || self->watching_) return;
      self->watching_ = true;
      self->watchPeer();
    });
  }

 private:
  void readRequest();
  void onHeader(beast::error_code ec);
  void takeBudget(std::size_t bytes);
  void onBudget(BodyGrant grant);
  void watchWhileWaiting();
  void continueBody();
  void readBody();
  void onReadError(beast::error_code ec);
  void serveRequest();
  void watchPeer();
  void onPeerReadable(beast::error_code ec, uint64_t generation);
  void onAnswer(const std::shared_ptr<Exchange>& ex);
  void answer(Exchange& ex);
  void answerError(int status, std::string_view message);
  void send(Response res, const Framing& framing);
  bool inlineSmallFile();
  void sendParts();
  void finishWrite();
  void abort();
  void startObserving(std::shared_ptr<Exchange> ex);
  void endObserving(int status);

  Server& server_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;

  // The request's share of the body budget, and its wait for one.
  BodyGrant grant_;
  uint64_t budget_ticket_ = 0;
  bool budget_waiting_ = false;
  std::optional<net::steady_timer> budget_timer_;

  // The request whose blocking handler runs, and whether its client left.
  std::shared_ptr<Exchange> pending_;
  uint64_t generation_ = 0;
  bool watching_ = false;
  bool peer_gone_ = false;

  // The answer being written.
  std::string head_;
  Response out_;
  std::size_t part_ = 0;
  uint64_t part_sent_ = 0;
  std::unique_ptr<char[]> chunk_;
  bool close_after_ = false;
  bool linger_ = false;
  std::optional<net::steady_timer> linger_timer_;

  // Waiting for the next request, none of which has been read.
  bool waiting_ = false;

  // The request being observed, when the server has observers: its
  // exchange (none for a request refused unread), when it was read, and the
  // status and body length of its answer.
  bool observing_ = false;
  std::shared_ptr<Exchange> observed_;
  std::chrono::steady_clock::time_point observed_at_{};
  std::chrono::system_clock::time_point observed_wall_{};
  int observed_status_ = 0;
  uint64_t observed_bytes_ = 0;
  std::string remote_;  // "ip:port" of the client, when observed

  // Links of the server's list of tracked sessions.
  friend class Server;
  bool tracked_ = false;
  Session* prev_ = nullptr;
  Session* next_ = nullptr;
};

}  // namespace quorrel::platform::http
