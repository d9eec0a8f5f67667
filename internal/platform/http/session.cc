#include "internal/platform/http/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

#include "internal/platform/http/server.h"
#include "internal/platform/http/server_internal.h"

namespace quorrel::platform::http {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFileChunkBytes = 64 * 1024;
// A connection between requests keeps a read buffer up to this size; a
// larger one, grown for a large request, is given back.
constexpr std::size_t kKeptReadBuffer = 4 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a connection refused with an error stays half-open, so that the
// client reads the answer before unread input makes the close a reset.
constexpr auto kLingerTime = 500ms;
// How often a request waiting for body budget checks that its client is
// still there.
constexpr auto kBudgetWatchTick = 100ms;

}  // namespace

Session::Session(Server& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {
  if (!server_.observers().empty()) {
    boost::system::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) remote_ = showEndpoint(peer.address(), peer.port());
  }
}

Session::~Session() {
  if (observing_) endObserving(0);
  if (tracked_) server_.Untrack(*this);
}

void Session::Start() {
  server_.Track(*this);
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
}

void Session::CloseIfIdle() {
  net::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->waiting_ && self->buffer_.size() == 0) self->abort();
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
  for (RequestObserver* o : server_.observers()) o->OnRequestEnd(record);
  observed_.reset();
}

void Session::readRequest() {
  if (server_.draining()) return abort();
  waiting_ = true;
  grant_ = BodyGrant();
  parser_.emplace();  // a new parser, with our limits, for every request
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser_->body_limit(static_cast<std::uint64_t>(kMaxBodyBytes));
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
  waiting_ = false;
  if (ec) return onReadError(ec);
  if (parser_->is_done()) return serveRequest();
  // The body counts against the budget from before it is read; a chunked
  // one, whose size is known only at its end, counts as the largest allowed.
  const auto length = parser_->content_length();
  const std::size_t bytes = length ? static_cast<std::size_t>(*length) : kMaxBodyBytes;
  if (bytes == 0) return continueBody();
  takeBudget(bytes);
}

void Session::takeBudget(std::size_t bytes) {
  const auto granted = [self = shared_from_this()](BodyGrant grant) {
    net::post(self->socket_.get_executor(),
              [self, grant = std::make_shared<BodyGrant>(std::move(grant))] { self->onBudget(std::move(*grant)); });
  };
  if (server_.bodyBudget().Take(bytes, grant_, budget_ticket_, granted)) return continueBody();
  budget_waiting_ = true;
  watchWhileWaiting();
}

void Session::onBudget(BodyGrant grant) {
  budget_waiting_ = false;
  if (budget_timer_) budget_timer_->cancel();
  grant_ = std::move(grant);
  if (!socket_.is_open()) return;
  continueBody();
}

// A client that leaves while its request waits for budget is dropped: the
// socket hung up or failed, even with body bytes still unread.
void Session::watchWhileWaiting() {
  if (!budget_timer_) budget_timer_.emplace(socket_.get_executor());
  budget_timer_->expires_after(kBudgetWatchTick);
  budget_timer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || !self->budget_waiting_) return;
    pollfd p{.fd = self->socket_.native_handle(), .events = POLLRDHUP, .revents = 0};
    const bool gone = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (!gone) return self->watchWhileWaiting();
    // When the wait was granted meanwhile, onBudget follows and the read fails.
    if (self->server_.bodyBudget().Cancel(self->budget_ticket_)) {
      self->budget_waiting_ = false;
      self->abort();
    }
  });
}

void Session::continueBody() {
  const auto& header = parser_->get();
  // A client that waits for leave to send its body gets it once the header
  // has passed the limits.
  if (header.version() >= 11 && equalsFold(header[bhttp::field::expect], "100-continue")) {
    net::async_write(socket_, net::buffer(kContinue.data(), kContinue.size()),
                     [self = shared_from_this()](beast::error_code write_ec, std::size_t) {
                       if (write_ec) return self->abort();
                       self->readBody();
                     });
    return;
  }
  readBody();
}

void Session::readBody() {
  bhttp::async_read(socket_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->onReadError(ec);
    self->serveRequest();
  });
}

void Session::onReadError(beast::error_code ec) {
  static const std::error_category& kParseErrors = bhttp::make_error_code(bhttp::error::end_of_stream).category();
  if (ec == bhttp::error::end_of_stream) return abort();                                     // closed between requests
  if (ec.category() != kParseErrors || ec == bhttp::error::partial_message) return abort();  // peer gone
  if (ec == bhttp::error::header_limit) return answerError(431, "431 Request Header Fields Too Large");
  if (ec == bhttp::error::body_limit) return answerError(413, "request body too large");
  answerError(400, "400 Bad Request");
}

void Session::serveRequest() {
  server_.CountRequest();
  bhttp::request<bhttp::string_body> msg = parser_->release();
  parser_.reset();
  if (buffer_.size() == 0 && buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();

  auto ex = std::make_shared<Exchange>();
  startObserving(ex);
  ex->grant = std::move(grant_);
  ex->keep_alive = msg.keep_alive();
  Request& req = ex->req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.version = msg.version();
  for (const auto& field : msg) req.headers.Add(field.name_string(), std::string(field.value()));
  req.body = std::move(msg.body());
  auto target = parseTarget(req.method, req.target);
  if (!target) return answerError(400, "400 Bad Request");
  req.path = std::move(target->path);
  req.raw_query = std::move(target->raw_query);
  req.has_query = target->has_query;
  req.ctx = base::Context(ex->stop.get_token(), std::nullopt);

  Route route;
  try {
    route = server_.front()(ex->res, req);
    ex->pattern = route.pattern;
  } catch (...) {
    ex->res = server_.ErrorResponse(500, "Internal Server Error");
    return answer(*ex);
  }
  if (route.handler == nullptr) return answer(*ex);
  if (route.execution == Execution::kInline) {
    try {
      (*route.handler)(ex->res, req);
    } catch (...) {
      ex->res = server_.ErrorResponse(500, "Internal Server Error");
    }
    return answer(*ex);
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
  if (n > 0) return;  // the next pipelined request: it waits its turn
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return watchPeer();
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

void Session::answer(Exchange& ex) {
  const std::string* connection = ex.res.headers.Get("Connection");
  const bool close = !ex.keep_alive || (connection != nullptr && containsFold(*connection, "close")) ||
                     server_.draining();
  send(std::move(ex.res), Framing{.head = ex.req.method == "HEAD", .version = ex.req.version, .close = close});
}

void Session::answerError(int status, std::string_view message) {
  if (!observing_) startObserving(nullptr);
  send(server_.ErrorResponse(status, message), Framing{.close = true, .linger = true});
}

void Session::send(Response res, const Framing& framing) {
  out_ = std::move(res);
  close_after_ = framing.close;
  linger_ = framing.linger;
  const int status = out_.status >= 100 && out_.status <= 999 ? out_.status : 500;
  const bool bodyless = status < 200 || status == 204 || status == 304;
  const uint64_t length = framing.head && out_.head_length ? *out_.head_length : out_.BodyLength();
  head_ = headerBlock(out_, status, framing, bodyless, length);
  observed_status_ = status;
  observed_bytes_ = bodyless || framing.head ? 0 : length;
  if (bodyless || framing.head) {
    out_.body.clear();
    out_.parts.clear();
  } else if (!inlineSmallFile()) {
    return abort();
  }
  part_ = 0;
  part_sent_ = 0;
  // A body that is one piece of shared bytes leaves with the header in one
  // write, as a body of the answer's own does.
  std::string_view first = out_.body;
  if (out_.parts.size() == 1 && out_.parts[0].shared) {
    first = *out_.parts[0].shared;
    part_ = 1;
  }
  const std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(first.data(), first.size())};
  net::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) return self->abort();
    self->sendParts();
  });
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

// Sends the parts of the body in turn; file regions go in chunks read at
// their offsets, so a file is never held in memory whole.
void Session::sendParts() {
  while (part_ < out_.parts.size()) {
    const BodyPart& part = out_.parts[part_];
    if (!part.file) {
      ++part_;
      const std::string& bytes = part.shared ? *part.shared : part.bytes;
      if (bytes.empty()) continue;
      net::async_write(socket_, net::buffer(bytes),
                       [self = shared_from_this()](beast::error_code ec, std::size_t) {
                         if (ec) return self->abort();
                         self->sendParts();
                       });
      return;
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
    part_sent_ += static_cast<uint64_t>(n);
    net::async_write(socket_, net::buffer(chunk_.get(), static_cast<std::size_t>(n)),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->abort();
                       self->sendParts();
                     });
    return;
  }
  finishWrite();
}

void Session::finishWrite() {
  if (observing_) endObserving(observed_status_);
  out_ = Response{};
  head_.clear();
  chunk_.reset();
  if (!close_after_ && !server_.draining()) return readRequest();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (!linger_) return;  // the session ends here, closing the socket
  linger_timer_.emplace(socket_.get_executor());
  linger_timer_->expires_after(kLingerTime);
  linger_timer_->async_wait([self = shared_from_this()](beast::error_code) {});
}

void Session::abort() {
  if (observing_) endObserving(0);
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace quorrel::platform::http
