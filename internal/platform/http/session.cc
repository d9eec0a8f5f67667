#include "internal/platform/http/session.h"

#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/platform/http/server.h"
#include "internal/platform/http/server_internal.h"
#include "internal/platform/http/session_stream.h"

namespace quorrel::platform::http {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFileChunkBytes = 64 * 1024;
// A connection between requests keeps a read buffer, and room for an
// answer's head, up to this size; larger ones, grown for a large request or
// answer, are given back.
constexpr std::size_t kKeptReadBuffer = 4 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a connection refused with an error stays half-open, so that the
// client reads the answer before unread input makes the close a reset.
constexpr auto kLingerTime = 500ms;
// How often a client is polled for a hang-up where no readiness tells of
// one: while its request waits for body budget, and over TLS while bytes it
// sent during a blocking handler wait unread.
constexpr auto kHangUpTick = 100ms;
// The most bytes one read asks for: of a head, and of a body. Heads are
// read in smaller pieces, so that connections flooding the server with heads
// hold each turn of the I/O thread for less time.
constexpr std::size_t kMaxHeadRead = 16 * 1024;
constexpr std::size_t kMaxRead = 64 * 1024;
// The most bytes of an answer one write hands to the socket, so that a
// large answer shows its progress as it leaves.
constexpr std::size_t kWriteSlice = 1024 * 1024;
// The most plaintext one TLS record holds.
constexpr std::size_t kTlsRecord = 16 * 1024;

// Whether the peer of socket `fd` has hung up, or the connection failed,
// even with bytes of the peer's still unread.
bool hungUp(int fd) {
  pollfd p{.fd = fd, .events = POLLRDHUP, .revents = 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The bytes written to socket `fd` that its peer has not yet acknowledged;
// SIZE_MAX when unknown.
std::size_t unsentBytes(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return SIZE_MAX;
  return static_cast<std::size_t>(n);
}

}  // namespace

Session::Session(Server& server, tcp::socket socket, std::shared_ptr<const TlsContext> tls)
    : server_(server), socket_(std::move(socket)), tls_context_(std::move(tls)) {
  if (tls_context_) tls_.emplace(socket_, tls_context_->ssl.native_handle());
  if (!server_.observers().empty()) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = showEndpoint(peer.address(), peer.port());
  }
}

Session::~Session() {
  if (stream_) stream_->Detach();
  if (observing_) endObserving(0);
  server_.Untrack(*this);
}

void Session::Start() {
  server_.Track(*this);
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (!self->tls_) return self->readRequest();
    // The handshake has the time of a request head.
    self->enter(Phase::kHead);
    self->tls_->AsyncHandshake([self](beast::error_code ec) { self->onHandshake(ec); });
  });
}

void Session::onHandshake(beast::error_code ec) {
  if (!ec) {
    handshake_done_ = true;
    return readRequest();
  }
  // A client speaking plain HTTP to this port is told so in plain HTTP, in
  // the server's own error form.
  if (ec.category() == net::error::get_ssl_category() &&
      ERR_GET_REASON(static_cast<unsigned long>(static_cast<unsigned int>(ec.value()))) == SSL_R_HTTP_REQUEST &&
      socket_.is_open()) {
    tls_.reset();
    return answerError(400, "this port speaks HTTPS, not plain HTTP");
  }
  abort();
}

void Session::CloseIfIdle() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::kIdle && self->buffer_.size() == 0) self->abort();
  });
}

void Session::startObserving(std::shared_ptr<Exchange> ex) {
  if (server_.observers().empty()) return;
  observing_ = true;
  observed_ = std::move(ex);
  observed_at_ = std::chrono::steady_clock::now();
  observed_wall_ = std::chrono::system_clock::now();
  observed_status_ = 0;
  observed_bytes_ = 0;
  for (RequestObserver* o : server_.observers()) o->OnRequestStart();
}

void Session::endObserving(int status) {
  observing_ = false;
  RequestRecord record;
  if (observed_) {
    record.method = observed_->req.method;
    record.target = observed_->req.target;
    record.pattern = observed_->pattern;
    record.version = observed_->req.version;
    record.request_bytes = observed_->req.body.size();
  }
  record.remote = remote_;
  record.user = out_.user;
  record.status = status;
  record.response_bytes = status == 0 ? 0 : observed_bytes_;
  record.start = observed_wall_;
  record.duration = std::chrono::steady_clock::now() - observed_at_;
  record.stream = stream_ != nullptr;
  for (RequestObserver* o : server_.observers()) o->OnRequestEnd(record);
  observed_.reset();
}

void Session::enter(Phase phase) {
  phase_ = phase;
  // Only phases with a time-out look at when they began.
  if (phase != Phase::kIdle && phase != Phase::kHandler) phase_at_ = std::chrono::steady_clock::now();
  idle_hint_.store(phase == Phase::kIdle, std::memory_order_relaxed);
  armDeadline();
}

std::optional<std::chrono::steady_clock::time_point> Session::deadline() const {
  const Timeouts& t = server_.timeouts();
  switch (phase_) {
    case Phase::kHead:
      return phase_at_ + t.head;
    case Phase::kBody: {
      const auto pause = phase_at_ + t.body;
      if (t.body_min_rate == 0) return pause;
      const auto whole = body_at_ + t.body +
                         std::chrono::milliseconds(std::min<uint64_t>(body_received_, UINT64_MAX / 1000) * 1000 /
                                                   t.body_min_rate);
      return std::min(pause, whole);
    }
    case Phase::kBudget:
      return phase_at_ + t.budget_wait;
    case Phase::kWrite:
      return phase_at_ + t.write;
    case Phase::kStream:
      if (stream_writing_) return phase_at_ + t.write;
      break;
    case Phase::kIdle:
    case Phase::kHandler:
      break;
  }
  return std::nullopt;
}

// One timer serves every phase: it is armed for the nearest deadline and,
// when it fires, either acts or re-arms for the deadline the connection has
// now. Progress only moves a time stamp, so a busy connection costs no timer
// operation per read or write.
void Session::armDeadline() {
  const auto due = deadline();
  if (!due || (armed_until_ && *armed_until_ <= *due)) return;
  if (!deadline_timer_) deadline_timer_.emplace(socket_.get_executor());
  deadline_timer_->expires_at(*due);
  armed_until_ = *due;
  deadline_timer_->async_wait([self = shared_from_this(), arming = ++arming_](beast::error_code ec) {
    if (ec || arming != self->arming_) return;
    self->armed_until_.reset();
    self->onDeadline();
  });
}

void Session::onDeadline() {
  if (!socket_.is_open()) return;
  const auto due = deadline();
  if (!due) return;
  if (std::chrono::steady_clock::now() < *due) return armDeadline();
  switch (phase_) {
    case Phase::kHead:
      // A TLS session that never formed can carry no answer.
      if (tls_ && !handshake_done_) return abort();
      return answerError(408, "request timeout");
    case Phase::kBody:
      return answerError(408, "request timeout");
    case Phase::kBudget:
      // When the wait was granted meanwhile, onBudget follows.
      if (!server_.bodyBudget().Cancel(budget_ticket_)) return;
      budget_waiting_ = false;
      return answerError(503, "server busy", true);
    case Phase::kWrite:
    case Phase::kStream: {
      // The socket's own buffer holds more than a write time-out of a slow
      // reader's bytes: bytes leaving it are progress as well.
      const std::size_t unsent = unsentBytes(socket_.native_handle());
      if (unsent < write_unsent_) {
        write_unsent_ = unsent;
        phase_at_ = std::chrono::steady_clock::now();
        return armDeadline();
      }
      return abort();
    }
    case Phase::kIdle:
    case Phase::kHandler:
      return;
  }
}

void Session::readRequest() {
  if (server_.draining()) return abort();
  grant_ = BodyGrant();
  head_grant_ = BodyGrant();
  routed_.reset();
  route_ = Route{};
  answer_after_body_ = false;
  dropping_body_ = false;
  reader_.emplace(server_.limits());  // a new reader, with our limits, for every request
  enter(Phase::kIdle);
  if (buffer_.size() > 0) {
    // The next request arrived with the last one.
    enter(Phase::kHead);
    return parse();
  }
  readHead();
}

// Reads what has arrived of a head, into the room the buffer has (at least
// a few KiB), never holding more than the head may take.
void Session::readHead() {
  const std::size_t free = buffer_.capacity() - buffer_.size();
  std::size_t want = free >= 1024 ? free : std::max<std::size_t>(kKeptReadBuffer, buffer_.capacity());
  want = std::min({want, kMaxHeadRead, reader_->Buffered() - std::min(reader_->Buffered(), buffer_.size())});
  if (!takeHeadBudget(buffer_.size() + std::max<std::size_t>(want, 1))) {
    return answerError(503, "server busy", true);
  }
  readSome(buffer_.prepare(std::max<std::size_t>(want, 1)),
           [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
}

void Session::onRead(beast::error_code ec, std::size_t n) {
  if (ec) return abort();  // the peer left, between requests or within one
  buffer_.commit(n);
  if (phase_ == Phase::kIdle) {
    enter(Phase::kHead);
  } else if (phase_ == Phase::kBody) {
    phase_at_ = std::chrono::steady_clock::now();
    body_received_ += n;
  }
  parse();
}

// Makes the head's share of the head budget cover `bytes` buffered; false
// when there is no room.
bool Session::takeHeadBudget(std::size_t bytes) {
  const std::size_t charged = bytes - std::min(bytes, kHeadBytesFree);
  if (head_grant_.bytes() >= charged) return true;
  return server_.headBudget().TryTake(charged - head_grant_.bytes(), head_grant_);
}

// Takes body budget for `bytes` more body bytes; false when the request
// now waits for it, and carries on from onBudget.
bool Session::chargeBody(std::size_t bytes) {
  const std::size_t held = reader_->request().body.size();
  if (grant_.bytes() >= held + bytes) return true;
  const auto granted = [self = shared_from_this()](BodyGrant grant) {
    net::post(self->socket_.get_executor(),
              [self, grant = std::make_shared<BodyGrant>(std::move(grant))] { self->onBudget(std::move(*grant)); });
  };
  if (server_.bodyBudget().Take(held + bytes - grant_.bytes(), grant_, budget_ticket_, granted)) return true;
  budget_waiting_ = true;
  enter(Phase::kBudget);
  // A client that leaves while its request waits for budget is dropped: the
  // socket hung up or failed, even with body bytes still unread.
  watchHangUp([this] { return budget_waiting_; },
              [this] {
                // When the wait was granted meanwhile, onBudget follows and the read fails.
                if (server_.bodyBudget().Cancel(budget_ticket_)) {
                  budget_waiting_ = false;
                  abort();
                }
              });
  return false;
}

void Session::onBudget(BodyGrant grant) {
  budget_waiting_ = false;
  if (hangup_timer_) hangup_timer_->cancel();
  grant_.Merge(std::move(grant));
  if (!socket_.is_open()) return;
  enter(Phase::kBody);
  if (read_after_budget_) return readBody();
  parse();
}

void Session::watchHangUp(std::function<bool()> waiting, std::function<void()> gone) {
  if (!waiting()) return;
  if (hungUp(socket_.native_handle())) return gone();
  if (!hangup_timer_) hangup_timer_.emplace(socket_.get_executor());
  hangup_timer_->expires_after(kHangUpTick);
  hangup_timer_->async_wait([self = shared_from_this(), waiting = std::move(waiting),
                             gone = std::move(gone)](beast::error_code ec) mutable {
    if (!ec) self->watchHangUp(std::move(waiting), std::move(gone));
  });
}

// Gives the reader what has arrived, charging body bytes to the budget
// before they join the body, and decides what comes next.
void Session::parse() {
  for (;;) {
    if (reader_->ExpectsBody() && buffer_.size() > 0 && !dropping_body_) {
      const auto left = reader_->BodyLeft();
      read_after_budget_ = false;
      if (!chargeBody(left ? std::min<std::size_t>(buffer_.size(), *left) : buffer_.size())) return;
    }
    const auto bytes = buffer_.data();
    std::size_t consumed = 0;
    const auto state = reader_->Feed(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()), consumed);
    buffer_.consume(consumed);
    switch (state) {
      case RequestReader::State::kNeedMore:
        return reader_->ExpectsBody() ? readBody() : readHead();
      case RequestReader::State::kHeaderDone:
        return afterHeader();
      case RequestReader::State::kDone:
        return afterBody();
      case RequestReader::State::kRefused:
        return answerError(reader_->Status(), reader_->Message());
    }
  }
}

void Session::afterHeader() {
  head_grant_ = BodyGrant();
  // A large head's buffer is not kept for the body.
  if (buffer_.capacity() > kHeadBytesFree) buffer_.shrink_to_fit();
  if (routeHead()) startBody();
}

void Session::startBody() {
  body_at_ = std::chrono::steady_clock::now();
  body_received_ = buffer_.size();
  enter(Phase::kBody);
  if (answer_after_body_ || route_.ignores_body) {
    dropping_body_ = true;
    reader_->DropBody();
  }
  const Request& req = reader_->request();
  // A client that waits for leave to send its body gets it once the head
  // has passed the limits and the front.
  const std::string* expect = req.headers.Get("Expect");
  if (req.version >= 11 && expect != nullptr && base::EqualsFold(*expect, "100-continue") && buffer_.size() == 0 &&
      !answer_after_body_) {
    writeAll(net::buffer(kContinue.data(), kContinue.size()),
             [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
               if (write_ec) return self->abort();
               self->parse();
             });
    return;
  }
  parse();
}

// The front sees the request once its head is complete, and chooses its
// handler or answers it itself: then nothing of the body is held, and a
// body that is not small and announced is never read. False when the
// request has been answered (or refused) from its head, or waits for its
// admission check.
bool Session::routeHead() {
  Request& req = reader_->request();
  auto ex = std::make_shared<Exchange>();
  const std::string* connection = req.headers.Get("Connection");
  ex->keep_alive = req.version >= 11 ? !(connection != nullptr && listHas(*connection, "close"))
                                     : (connection != nullptr && listHas(*connection, "keep-alive"));
  auto target = parseTarget(req.method, req.target);
  if (!target) {
    answerError(400, "400 Bad Request");
    return false;
  }
  req.path = std::move(target->path);
  req.raw_query = std::move(target->raw_query);
  req.has_query = target->has_query;
  req.ctx = base::Context(ex->stop.get_token(), std::nullopt);
  try {
    route_ = server_.front()(ex->res, req);
  } catch (...) {
    ex->res = server_.ErrorResponse(500, "Internal Server Error");
    route_ = Route{};
  }
  ex->pattern = route_.pattern;
  routed_ = std::move(ex);
  return settle();
}

// Goes on with a routed request: to its admission check, to its body, or
// to the front's own answer. True when its body is to be read.
bool Session::settle() {
  if (route_.handler != nullptr && route_.admit != nullptr) {
    admit();
    return false;
  }
  if (route_.handler != nullptr) return true;
  if (!reader_->ExpectsBody()) {
    finishRequest();
    return false;
  }
  const Request& req = reader_->request();
  const std::string* expect = req.headers.Get("Expect");
  const auto left = reader_->BodyLeft();
  if (left && *left <= kDroppedBodyBytes && (expect == nullptr || req.version < 11)) {
    answer_after_body_ = true;
    return true;
  }
  server_.CountRequest();
  startObserving(routed_);
  routed_->req = std::move(reader_->request());
  reader_.reset();
  answer(*routed_, true);
  return false;
}

// Runs the route's admission check on the admission pool; the connection
// reads nothing meanwhile. When the pool is full the request is answered
// 503 at once.
void Session::admit() {
  const AdmitFunc* check = std::exchange(route_.admit, nullptr);
  if (!server_.TakeAdmission()) {
    route_.handler = nullptr;
    routed_->res = server_.ErrorResponse(503, "server busy");
    routed_->res.headers.Set("Retry-After", "1");
    if (settle()) startBody();
    return;
  }
  enter(Phase::kHandler);
  // The request stays as it is while the check runs: nothing reads into it.
  server_.admissions().Post(
      [self = shared_from_this(), check, ex = routed_, req = &reader_->request(),
       executor = socket_.get_executor()]() mutable {
        bool admitted = false;
        try {
          admitted = (*check)(ex->res, *req);
        } catch (...) {
          ex->res = self->server_.ErrorResponse(500, "Internal Server Error");
        }
        self->server_.GiveAdmission();
        net::post(executor, [self = std::move(self), admitted] { self->onAdmitted(admitted); });
      },
      true);
}

void Session::onAdmitted(bool admitted) {
  if (!socket_.is_open()) return;
  if (!admitted) route_.handler = nullptr;
  // A request whose body is still to come was routed at its head.
  const bool at_head = reader_->ExpectsBody();
  if (!settle()) return;
  if (at_head) return startBody();
  finishRequest();
}

// The request is complete: routed now when it had no body, then answered
// as the front chose, or served.
void Session::afterBody() {
  head_grant_ = BodyGrant();
  if (!routed_ && !routeHead()) return;
  finishRequest();
}

void Session::finishRequest() {
  if (route_.handler == nullptr) {
    server_.CountRequest();
    startObserving(routed_);
    routed_->req = std::move(reader_->request());
    reader_.reset();
    enter(Phase::kHandler);
    return answer(*routed_);
  }
  serveRequest();
}

// Body bytes are charged to the budget as they arrive: the socket is read
// once it has bytes, and only as many as it has, up to a slice. TLS keeps
// bytes of its own beyond the socket's: there a record's worth is charged
// before it is read.
void Session::readBody() {
  if (tls_) return onReadable({});
  socket_.async_wait(tcp::socket::wait_read,
                     [self = shared_from_this()](beast::error_code ec) { self->onReadable(ec); });
}

void Session::onReadable(beast::error_code ec) {
  if (ec) return abort();
  // After a wait for budget the read was charged already.
  if (dropping_body_) read_after_budget_ = false;
  if (!read_after_budget_) {
    boost::system::error_code ignored;
    std::size_t want = std::clamp<std::size_t>(tls_ ? kTlsRecord : socket_.available(ignored), 1, kMaxRead);
    if (const auto left = reader_->BodyLeft()) want = std::min<std::size_t>(want, std::max<uint64_t>(*left, 1));
    // Chunk framing waiting for its end stays within the reader's bound.
    want = std::min(want, reader_->Buffered() + kMaxRead - std::min(buffer_.size(), reader_->Buffered()));
    read_next_ = want;
    read_after_budget_ = true;
    if (!dropping_body_ && !chargeBody(want)) return;
  }
  read_after_budget_ = false;
  readSome(buffer_.prepare(read_next_), [self = shared_from_this()](beast::error_code read_ec, std::size_t n) {
    self->onRead(read_ec, n);
  });
}

void Session::serveRequest() {
  server_.CountRequest();
  enter(Phase::kHandler);
  if (buffer_.size() == 0 && buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();

  std::shared_ptr<Exchange> ex = std::move(routed_);
  startObserving(ex);
  ex->grant = std::move(grant_);
  Request& req = ex->req;
  req = std::move(reader_->request());
  reader_.reset();
  const Route route = route_;
  if (route.execution == Execution::kInline) {
    try {
      (*route.handler)(ex->res, req);
    } catch (...) {
      ex->res = server_.ErrorResponse(500, "Internal Server Error");
    }
    return answer(*ex);
  }
  if (route.try_inline != nullptr) {
    try {
      if ((*route.try_inline)(ex->res, req)) return answer(*ex);
    } catch (...) {
      ex->res = server_.ErrorResponse(500, "Internal Server Error");
      return answer(*ex);
    }
  }

  ex->handler = route.handler;
  ex->relay.emplace(server_.shutdownToken(), Exchange::StopRelay{&ex->stop});
  pending_ = ex;
  peer_gone_ = false;
  ++generation_;
  const bool reads_only = ex->req.method == "GET" || ex->req.method == "HEAD";
  server_.workers().Post(
      [self = shared_from_this(), ex, executor = socket_.get_executor()]() mutable {
        try {
          (*ex->handler)(ex->res, ex->req);
        } catch (...) {
          ex->res = self->server_.ErrorResponse(500, "Internal Server Error");
        }
        net::post(executor, [self = std::move(self), ex = std::move(ex)] { self->onAnswer(ex); });
      },
      reads_only);
  server_.WatchLater(shared_from_this(), generation_);
}

// Waits for the socket to turn readable while a blocking handler runs: end of
// stream or an error there means the client has gone.
void Session::watchPeer() {
  socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), generation = generation_](
                                                 beast::error_code ec) { self->onPeerReadable(ec, generation); });
}

void Session::onPeerReadable(beast::error_code ec, uint64_t generation) {
  if (ec || generation != generation_ || !pending_) return;
  char byte = 0;
  const ssize_t n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watchPeer();
  if (n <= 0) return peerGone();
  // Bytes: in plain HTTP the next pipelined request, which waits its turn.
  // Over TLS they may as well be the client's closing alert with its FIN
  // just behind, which no readiness shows while they wait unread: poll.
  if (tls_) {
    watchHangUp([this, generation] { return generation == generation_ && pending_ != nullptr; },
                [this] { peerGone(); });
  }
}

void Session::peerGone() {
  peer_gone_ = true;
  pending_->stop.request_stop();
}

void Session::onAnswer(const std::shared_ptr<Exchange>& ex) {
  if (pending_ != ex) return;
  pending_.reset();
  ++generation_;
  if (watching_) {
    watching_ = false;
    boost::system::error_code ignored;
    socket_.cancel(ignored);  // ends the watch
  }
  if (peer_gone_) return abort();
  answer(*ex);
}

// With `body_unread`, the request's body is left unread: the connection
// closes after the answer, half-open for a while first.
void Session::answer(Exchange& ex, bool body_unread) {
  const std::string* connection = ex.res.headers.Get("Connection");
  const bool close = body_unread || !ex.keep_alive ||
                     (connection != nullptr && containsFold(*connection, "close")) || server_.draining();
  send(std::move(ex.res), Framing{.head = ex.req.method == "HEAD",
                                  .version = ex.req.version,
                                  .close = close,
                                  .linger = body_unread});
}

void Session::answerError(int status, std::string_view message, bool retry_later) {
  if (!observing_) startObserving(nullptr);
  Response res = server_.ErrorResponse(status, message);
  if (retry_later) res.headers.Set("Retry-After", "1");
  send(std::move(res), Framing{.close = true, .linger = true});
}

void Session::send(Response&& res, const Framing& framing) {
  out_ = std::move(res);
  close_after_ = framing.close;
  linger_ = framing.linger;
  const int status = out_.status >= 100 && out_.status <= 999 ? out_.status : 500;
  const bool bodyless = status < 200 || status == 204 || status == 304;
  const uint64_t length = framing.head && out_.head_length ? *out_.head_length : out_.BodyLength();
  headerBlock(head_, out_, server_.fixedFields(), status, framing, bodyless, length);
  if (out_.stream) {
    if (status == 200 && !framing.head) {
      close_after_ = true;
      linger_ = false;
      return startStream(framing);
    }
    out_.stream.reset();
  }
  observed_status_ = status;
  observed_bytes_ = bodyless || framing.head ? 0 : length;
  if (bodyless || framing.head) {
    out_.body.clear();
    out_.parts.clear();
  } else if (!inlineSmallFile()) {
    return abort();
  }
  head_sent_ = false;
  head_off_ = 0;
  body_sent_ = 0;
  part_ = 0;
  part_sent_ = 0;
  // What the socket holds from earlier answers is not known: a first write
  // still waiting at its deadline counts as progress once, and what the
  // socket holds then is the measure from there on.
  write_unsent_ = SIZE_MAX;
  enter(Phase::kWrite);
  writeMore();
}

// A body that is one small file region is read into the body itself, so
// that headers and content leave in one write with no chunk buffer. False
// when the file no longer holds the bytes announced.
bool Session::inlineSmallFile() {
  if (out_.parts.size() != 1 || !out_.parts[0].file || !out_.body.empty()) return true;
  const FileRegion region = *out_.parts[0].file;
  if (region.length > kFileChunkBytes || !region.fd) return true;
  const auto length = static_cast<std::size_t>(region.length);
  bool complete = true;
  out_.body.resize_and_overwrite(length, [&](char* p, std::size_t) {
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::pread(*region.fd, p + got, length - got, static_cast<off_t>(region.offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        complete = false;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    return got;
  });
  out_.parts.clear();
  return complete;
}

// Writes the answer in slices: the head with the start of the body, then
// the rest of the body, in-memory bytes as they are and file regions in
// chunks read at their offsets, so a file is never held in memory whole.
// Every byte that leaves is progress for the write time-out.
void Session::writeMore() {
  std::string_view bytes;
  for (;;) {
    if (body_sent_ < out_.body.size()) {
      bytes = std::string_view(out_.body).substr(body_sent_);
      break;
    }
    if (part_ == out_.parts.size()) break;
    const BodyPart& part = out_.parts[part_];
    if (!part.file) {
      const std::string& whole = part.shared ? *part.shared : part.bytes;
      if (part_sent_ < whole.size()) {
        bytes = std::string_view(whole).substr(static_cast<std::size_t>(part_sent_));
        break;
      }
      ++part_;
      part_sent_ = 0;
      continue;
    }
    const FileRegion& region = *part.file;
    if (part_sent_ == region.length) {
      ++part_;
      part_sent_ = 0;
      continue;
    }
    if (!region.fd) return abort();
    if (!chunk_) chunk_ = std::make_unique_for_overwrite<char[]>(kFileChunkBytes);
    const auto want = static_cast<std::size_t>(std::min<uint64_t>(kFileChunkBytes, region.length - part_sent_));
    const ssize_t n = ::pread(*region.fd, chunk_.get(), want, static_cast<off_t>(region.offset + part_sent_));
    if (n < 0 && errno == EINTR) continue;
    // A file that shrank can no longer fill the length announced: all that
    // is left is to end the connection.
    if (n <= 0) return abort();
    bytes = std::string_view(chunk_.get(), static_cast<std::size_t>(n));
    break;
  }
  if (head_sent_ && bytes.empty()) return finishWrite();
  // After progress, what the socket holds is the measure of the next; an
  // answer that leaves in one write costs no look.
  if (head_sent_ || head_off_ > 0) noteUnsent();
  bytes = bytes.substr(0, kWriteSlice);
  const std::array<net::const_buffer, 2> buffers{
      head_sent_ ? net::const_buffer() : net::buffer(head_.data() + head_off_, head_.size() - head_off_),
      net::buffer(bytes.data(), bytes.size())};
  writeSome(buffers, [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onWritten(ec, n); });
}

void Session::tlsWriteAll(std::vector<net::const_buffer> buffers,
                          std::function<void(beast::error_code, std::size_t)> done) {
  struct Writing {
    std::vector<net::const_buffer> buffers;
    std::size_t at = 0;       // the first buffer not yet written whole
    std::size_t written = 0;  // bytes of all of them
    std::function<void(beast::error_code, std::size_t)> done;
  };
  auto w = std::make_shared<Writing>(Writing{std::move(buffers), 0, 0, std::move(done)});
  // Each step writes some of the next two buffers, which the socket joins
  // into one record when they fit.
  auto step = std::make_shared<std::function<void()>>();
  *step = [this, self = shared_from_this(), w, weak_step = std::weak_ptr(step)] {
    while (w->at < w->buffers.size() && w->buffers[w->at].size() == 0) ++w->at;
    if (w->at == w->buffers.size()) {
      return net::post(socket_.get_executor(), [w] { w->done(beast::error_code(), w->written); });
    }
    const net::const_buffer second = w->at + 1 < w->buffers.size() ? w->buffers[w->at + 1] : net::const_buffer();
    tls_->AsyncWriteSome(w->buffers[w->at], second,
                         [w, next = weak_step.lock()](beast::error_code ec, std::size_t n) {
                           if (ec) return w->done(ec, w->written);
                           w->written += n;
                           for (; n > 0 && w->at < w->buffers.size(); ++w->at) {
                             net::const_buffer& b = w->buffers[w->at];
                             const std::size_t k = std::min(n, b.size());
                             b += k;
                             n -= k;
                             if (b.size() > 0) break;
                           }
                           (*next)();
                         });
  };
  (*step)();
}

void Session::noteUnsent() { write_unsent_ = unsentBytes(socket_.native_handle()); }

void Session::onWritten(beast::error_code ec, std::size_t n) {
  if (ec) return abort();
  if (n > 0) phase_at_ = std::chrono::steady_clock::now();
  if (!head_sent_) {
    const std::size_t of_head = std::min(n, head_.size() - head_off_);
    head_off_ += of_head;
    n -= of_head;
    head_sent_ = head_off_ == head_.size();
  }
  const std::size_t body = n;
  if (body_sent_ < out_.body.size()) {
    body_sent_ += body;
  } else {
    part_sent_ += body;
  }
  writeMore();
}

void Session::finishWrite() {
  if (observing_) endObserving(observed_status_);
  out_ = Response{};
  if (head_.capacity() > kKeptReadBuffer) head_ = std::string();
  head_.clear();
  chunk_.reset();
  if (!close_after_ && !server_.draining()) return readRequest();
  enter(Phase::kHandler);  // no time-out of its own from here: the session ends
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (deadline_timer_) deadline_timer_->cancel();
  if (!linger_) return;  // the session ends here, closing the socket
  linger_timer_.emplace(socket_.get_executor());
  linger_timer_->expires_after(kLingerTime);
  linger_timer_->async_wait([self = shared_from_this()](beast::error_code) {});
}

void Session::abort() {
  if (stream_) stream_->Detach();
  if (observing_) endObserving(0);
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (deadline_timer_) deadline_timer_->cancel();
  if (hangup_timer_) hangup_timer_->cancel();
}

}  // namespace quorrel::platform::http
