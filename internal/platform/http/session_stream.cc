#include "internal/platform/http/session_stream.h"

#include <chrono>
#include <utility>

#include "internal/platform/http/server_internal.h"
#include "internal/platform/http/session.h"

namespace quorrel::platform::http {

namespace {

// What a streaming connection reads at once of what its client sends.
constexpr std::size_t kScratchBytes = 512;
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

std::string chunkHead(std::size_t size) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  do {
    out.insert(out.begin(), kHex[size % 16]);
    size /= 16;
  } while (size > 0);
  out += kCRLF;
  return out;
}

}  // namespace

SessionStream::SessionStream(std::weak_ptr<Session> session, boost::asio::any_io_executor executor,
                             std::size_t max_unsent)
    : session_(std::move(session)), executor_(std::move(executor)), max_unsent_(max_unsent) {}

bool SessionStream::Send(std::shared_ptr<const std::string> bytes) noexcept {
  const std::lock_guard lock(mu_);
  if (ended_ || end_asked_) return false;
  if (bytes == nullptr || bytes->empty()) return true;
  // What already waits is past the bound. One piece however large (a
  // whole list) still goes out to a client that keeps up.
  if (unsent_ > max_unsent_) {
    // The client reads too slowly: the connection closes, and what it has
    // not been sent goes with it.
    ended_ = true;
    overran_ = true;
    queue_.clear();
    unsent_ = 0;
    boost::asio::post(executor_, [weak = session_] {
      if (auto session = weak.lock()) session->DetachStream();
    });
    return false;
  }
  unsent_ += bytes->size();
  queue_.push_back(std::move(bytes));
  wakeLocked();
  return true;
}

void SessionStream::End() noexcept {
  const std::lock_guard lock(mu_);
  if (ended_ || end_asked_) return;
  end_asked_ = true;
  wakeLocked();
}

bool SessionStream::Ended() const noexcept {
  const std::lock_guard lock(mu_);
  return ended_ || end_asked_;
}

bool SessionStream::Overran() const noexcept {
  const std::lock_guard lock(mu_);
  return overran_;
}

void SessionStream::wakeLocked() noexcept {
  if (due_) return;
  due_ = true;
  boost::asio::post(executor_, [weak = session_] {
    if (auto session = weak.lock()) session->pumpStream();
  });
}

bool SessionStream::Take(std::vector<std::shared_ptr<const std::string>>& out) {
  const std::lock_guard lock(mu_);
  for (auto& piece : queue_) out.push_back(std::move(piece));
  queue_.clear();
  unsent_ = 0;
  const bool last = end_asked_ && !ended_;
  if (out.empty() && !last) due_ = false;
  if (last) ended_ = true;
  return last;
}

void SessionStream::Detach() noexcept {
  const std::lock_guard lock(mu_);
  ended_ = true;
  queue_.clear();
  unsent_ = 0;
}

// The head leaves as the stream's first piece; the body follows as the
// source sends it.
void Session::startStream(const Framing& framing) {
  stream_chunked_ = framing.version >= 11;
  out_.headers.Del("Content-Encoding");
  out_.headers.Set("Cache-Control", "no-store");
  out_.headers.Set("X-Accel-Buffering", "no");
  headerBlock(head_, out_, server_.fixedFields(), 200,
              Framing{.head = false, .version = framing.version, .close = true}, true, 0);
  if (stream_chunked_) head_.insert(head_.size() - kCRLF.size(), "Transfer-Encoding: chunked\r\n");
  observed_status_ = 200;
  observed_bytes_ = 0;
  head_sent_ = false;  // an earlier answer on this connection sent its own
  const std::shared_ptr<const StreamBody> body = std::move(out_.stream);
  out_ = Response{};
  stream_ = std::make_shared<SessionStream>(weak_from_this(), socket_.get_executor(), body->max_unsent);
  stream_scratch_ = std::make_unique_for_overwrite<char[]>(kScratchBytes);
  enter(Phase::kStream);
  (void)stream_->Send(std::make_shared<const std::string>(std::move(head_)));
  head_.clear();
  readWhileStreaming();
  if (body->open) body->open(stream_);
}

void Session::readWhileStreaming() {
  // TLS takes one operation at a time, and a stream's client sends nothing:
  // the socket is only watched for the client leaving.
  if (tls_) {
    return watchHangUp([this] { return stream_ != nullptr && socket_.is_open(); }, [this] { abort(); });
  }
  readSome(net::buffer(stream_scratch_.get(), kScratchBytes),
           [self = shared_from_this()](beast::error_code ec, std::size_t) {
             if (!ec) return self->readWhileStreaming();
             if (self->socket_.is_open()) self->abort();
           });
}

void Session::pumpStream() {
  if (stream_ == nullptr || stream_writing_ || !socket_.is_open()) return;
  stream_pieces_.clear();
  const bool last = stream_->Take(stream_pieces_);
  if (stream_pieces_.empty() && !last) return;
  // The first piece is the head, which is never framed as a chunk.
  const bool head = !head_sent_;
  stream_frames_.clear();
  std::vector<net::const_buffer> buffers;
  buffers.reserve(stream_pieces_.size() * 3 + 1);
  for (std::size_t i = 0; i < stream_pieces_.size(); ++i) {
    const std::string& piece = *stream_pieces_[i];
    if (stream_chunked_ && !(head && i == 0)) stream_frames_.push_back(chunkHead(piece.size()));
  }
  std::size_t frame = 0;
  for (std::size_t i = 0; i < stream_pieces_.size(); ++i) {
    const std::string& piece = *stream_pieces_[i];
    const bool framed = stream_chunked_ && !(head && i == 0);
    if (framed) buffers.push_back(net::buffer(stream_frames_[frame++]));
    buffers.push_back(net::buffer(piece));
    if (framed) buffers.push_back(net::buffer(kCRLF.data(), kCRLF.size()));
    if (!(head && i == 0)) observed_bytes_ += piece.size();
  }
  if (last && stream_chunked_) buffers.push_back(net::buffer(kLastChunk.data(), kLastChunk.size()));
  head_sent_ = true;
  stream_writing_ = true;
  phase_at_ = std::chrono::steady_clock::now();
  noteUnsent();
  armDeadline();
  writeAll(buffers, [self = shared_from_this(), last](beast::error_code ec, std::size_t n) {
    self->onStreamWritten(ec, n);
    if (ec || !last) return;
    self->finishWrite();
    // The client has had a moment to read the end and leave; then the read
    // that waits for it is cut short with the connection.
    self->linger_timer_.emplace(self->socket_.get_executor());
    self->linger_timer_->expires_after(std::chrono::seconds(1));
    self->linger_timer_->async_wait([self](beast::error_code) {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
    });
  });
}

void Session::onStreamWritten(beast::error_code ec, std::size_t) {
  stream_writing_ = false;
  stream_pieces_.clear();
  if (ec) return abort();
  phase_at_ = std::chrono::steady_clock::now();
  pumpStream();
}

void Session::DetachStream() {
  if (stream_ == nullptr) return;
  stream_->Detach();
  if (socket_.is_open()) abort();
}

}  // namespace quorrel::platform::http
