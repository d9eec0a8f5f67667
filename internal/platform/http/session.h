#pragma once

// Private to platform/http: one connection of the server.

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/body_budget.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/request_reader.h"
#include "internal/platform/http/tls_internal.h"
#include "internal/platform/http/tls_socket.h"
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
class SessionStream;

// One connection. Every step runs on the connection's executor (a strand
// when several I/O threads run); each pending operation holds the session,
// which ends when none is left.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // With `tls`, the connection speaks TLS only, from its first byte.
  Session(Server& server, tcp::socket socket, std::shared_ptr<const TlsContext> tls = nullptr);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();
  // Closes the connection when it is waiting for a request that has not
  // begun to arrive (the server drains, or runs out of descriptors).
  void CloseIfIdle();
  // Whether the connection waits for a request that has not begun to
  // arrive, and was accepted a while ago (a client that just connected may
  // not have had time to send); read on any thread, so only a hint.
  bool LooksIdle() const noexcept {
    return idle_hint_.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() - accepted_at_ >= kFreshFor;
  }

  // Ends the stream this connection answers with, if any, so that its
  // source no longer reaches the connection. For a server going away; no
  // I/O thread may run.
  void DetachStream();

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
  // What the connection is doing, which decides its time-out.
  enum class Phase : uint8_t {
    kIdle,     // waiting for a request, none of which has arrived: no time-out
    kHead,     // reading a head: it must be complete within the head time-out
    kBody,     // reading a body: each read must come within the body time-out, the
               // whole at the least average rate
    kBudget,   // waiting for room in the body budget: a bounded wait
    kHandler,  // the handler runs: no time-out of the connection's
    kWrite,    // writing an answer: some bytes must leave within each write time-out
    kStream,   // a stream's answer: some bytes must leave within each write time-out
  };

  void onHandshake(beast::error_code ec);
  template <typename Buffers, typename Handler>
  void readSome(const Buffers& buffers, Handler&& handler);
  template <typename Buffers, typename Handler>
  void writeSome(const Buffers& buffers, Handler&& handler);
  template <typename Buffers, typename Handler>
  void writeAll(const Buffers& buffers, Handler&& handler);
  // Over TLS: writes all of `buffers` record by record; `done` gets the
  // bytes written.
  void tlsWriteAll(std::vector<net::const_buffer> buffers, std::function<void(beast::error_code, std::size_t)> done);
  // Notes what the socket still holds unsent, the measure of a write's
  // progress at its next deadline.
  void noteUnsent();
  void readRequest();
  void readHead();
  void onRead(beast::error_code ec, std::size_t n);
  void parse();
  bool chargeBody(std::size_t bytes);
  void onBudget(BodyGrant grant);
  void readBody();
  void onReadable(beast::error_code ec);
  bool takeHeadBudget(std::size_t bytes);
  void afterHeader();
  bool routeHead();
  bool settle();
  void admit();
  void onAdmitted(bool admitted);
  void startBody();
  void afterBody();
  void finishRequest();
  void serveRequest();
  void watchPeer();
  void onPeerReadable(beast::error_code ec, uint64_t generation);
  // Polls the socket for a hang-up, at once and then every tick, for as long
  // as `waiting` holds; calls `gone` once the client has hung up. For waits
  // that no readiness of the socket ends.
  void watchHangUp(std::function<bool()> waiting, std::function<void()> gone);
  void peerGone();
  void onAnswer(const std::shared_ptr<Exchange>& ex);
  void answer(Exchange& ex, bool body_unread = false);
  void answerError(int status, std::string_view message, bool retry_later = false);
  void send(Response&& res, const Framing& framing);
  bool inlineSmallFile();
  void writeMore();
  void onWritten(beast::error_code ec, std::size_t n);
  void finishWrite();
  void abort();
  // The stream of an answer (session_stream.cc).
  void startStream(const Framing& framing);
  void pumpStream();
  void onStreamWritten(beast::error_code ec, std::size_t n);
  void readWhileStreaming();
  void enter(Phase phase);
  std::optional<std::chrono::steady_clock::time_point> deadline() const;
  void armDeadline();
  void onDeadline();
  void startObserving(std::shared_ptr<Exchange> ex);
  void endObserving(int status);

  Server& server_;
  tcp::socket socket_;
  // For a TLS connection: the context it was accepted with, and the stream
  // over socket_ that every request and answer goes through.
  std::shared_ptr<const TlsContext> tls_context_;
  std::optional<TlsSocket> tls_;
  beast::flat_buffer buffer_;
  std::optional<RequestReader> reader_;
  bool handshake_done_ = false;
  // What an unfinished head holds of the head budget.
  BodyGrant head_grant_;
  // The request routed at its head, with the route the front chose; when
  // the front answered it itself, its body is dropped before the answer.
  std::shared_ptr<Exchange> routed_;
  Route route_;
  bool answer_after_body_ = false;
  bool dropping_body_ = false;  // read and dropped, charged to nothing
  // When the body began, and its bytes received since (framing included).
  std::chrono::steady_clock::time_point body_at_{};
  uint64_t body_received_ = 0;

  Phase phase_ = Phase::kIdle;
  // When the phase began, or when it last made progress (head: began); only
  // for phases with a time-out.
  std::chrono::steady_clock::time_point phase_at_{};
  std::optional<net::steady_timer> deadline_timer_;
  std::optional<std::chrono::steady_clock::time_point> armed_until_;
  uint64_t arming_ = 0;
  std::atomic<bool> idle_hint_{false};
  static constexpr std::chrono::seconds kFreshFor{1};
  const std::chrono::steady_clock::time_point accepted_at_ = std::chrono::steady_clock::now();

  // The request's share of the body budget, and its wait for more.
  BodyGrant grant_;
  uint64_t budget_ticket_ = 0;
  bool budget_waiting_ = false;
  bool read_after_budget_ = false;  // the wait was for bytes still to be read
  std::size_t read_next_ = 0;       // the bytes the next body read asks for
  // Polls for the client's hang-up: while waiting for budget, and over TLS
  // while a blocking handler runs with the client's bytes unread.
  std::optional<net::steady_timer> hangup_timer_;

  // The request whose blocking handler runs, and whether its client left.
  std::shared_ptr<Exchange> pending_;
  uint64_t generation_ = 0;
  bool watching_ = false;
  bool peer_gone_ = false;

  // The answer being written: the head, then the body in slices.
  std::string head_;
  std::size_t head_off_ = 0;  // bytes of head_ written
  // The bytes the socket held unsent after the last write, or when the
  // write time-out last found bytes leaving it.
  std::size_t write_unsent_ = SIZE_MAX;
  bool head_sent_ = false;
  Response out_;
  std::size_t body_sent_ = 0;
  std::size_t part_ = 0;
  uint64_t part_sent_ = 0;
  std::unique_ptr<char[]> chunk_;
  bool close_after_ = false;
  bool linger_ = false;
  std::optional<net::steady_timer> linger_timer_;

  // The stream being written, its framing, the pieces of the write in
  // progress with their chunk heads, and a buffer for what the client sends
  // meanwhile, which is read and dropped so that its leaving is seen.
  std::shared_ptr<SessionStream> stream_;
  bool stream_chunked_ = false;
  bool stream_writing_ = false;
  std::vector<std::shared_ptr<const std::string>> stream_pieces_;
  std::vector<std::string> stream_frames_;
  std::unique_ptr<char[]> stream_scratch_;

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

  // Links of the server's list of sessions, oldest first.
  friend class Server;
  friend class SessionStream;
  Session* prev_ = nullptr;
  Session* next_ = nullptr;
};

// Reads and writes go through TLS on a TLS connection, straight to the
// socket otherwise.
template <typename Buffers, typename Handler>
inline void Session::readSome(const Buffers& buffers, Handler&& handler) {
  if (tls_) return tls_->AsyncReadSome(net::mutable_buffer(buffers), std::forward<Handler>(handler));
  socket_.async_read_some(buffers, std::forward<Handler>(handler));
}

template <typename Buffers, typename Handler>
inline void Session::writeSome(const Buffers& buffers, Handler&& handler) {
  if (tls_) return tls_->AsyncWriteSome(buffers[0], buffers[1], std::forward<Handler>(handler));
  socket_.async_write_some(buffers, std::forward<Handler>(handler));
}

template <typename Buffers, typename Handler>
inline void Session::writeAll(const Buffers& buffers, Handler&& handler) {
  if (tls_) {
    return tlsWriteAll(std::vector<net::const_buffer>(net::buffer_sequence_begin(buffers),
                                                      net::buffer_sequence_end(buffers)),
                       std::forward<Handler>(handler));
  }
  net::async_write(socket_, buffers, std::forward<Handler>(handler));
}

}  // namespace quorrel::platform::http
