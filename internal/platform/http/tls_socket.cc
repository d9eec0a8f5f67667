#include "internal/platform/http/tls_socket.h"

#include <openssl/err.h>

#include <boost/asio/ssl.hpp>
#include <cerrno>
#include <cstring>
#include <utility>

namespace quorrel::platform::http {

namespace net = boost::asio;

namespace {

// The most plaintext one TLS record holds: two buffers that fit are joined.
constexpr std::size_t kRecord = 16 * 1024;
// Joined bytes kept for the next write; a larger buffer is given back.
constexpr std::size_t kKeptJoined = 1024;

}  // namespace

TlsSocket::TlsSocket(net::ip::tcp::socket& socket, SSL_CTX* ctx) : socket_(socket), ssl_(SSL_new(ctx)) {
  if (ssl_ == nullptr) return;
  SSL_set_fd(ssl_, socket_.native_handle());
  SSL_set_accept_state(ssl_);
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  boost::system::error_code ignored;
  socket_.non_blocking(true, ignored);
}

TlsSocket::~TlsSocket() { SSL_free(ssl_); }

void TlsSocket::AsyncHandshake(std::function<void(boost::system::error_code)> done) {
  kind_ = Kind::kHandshake;
  done_ = [done = std::move(done)](boost::system::error_code ec, std::size_t) { done(ec); };
  step();
}

void TlsSocket::AsyncReadSome(net::mutable_buffer buffer, Done done) {
  kind_ = Kind::kRead;
  read_to_ = static_cast<char*>(buffer.data());
  read_size_ = buffer.size();
  done_ = std::move(done);
  step();
}

void TlsSocket::AsyncWriteSome(net::const_buffer first, net::const_buffer second, Done done) {
  kind_ = Kind::kWrite;
  if (first.size() == 0) std::swap(first, second);
  if (second.size() > 0 && first.size() + second.size() <= kRecord) {
    joined_.assign(static_cast<const char*>(first.data()), first.size());
    joined_.append(static_cast<const char*>(second.data()), second.size());
    write_from_ = joined_.data();
    write_size_ = joined_.size();
  } else {
    write_from_ = static_cast<const char*>(first.data());
    write_size_ = first.size();
  }
  done_ = std::move(done);
  step();
}

// Tries the operation; when OpenSSL needs the socket readable or writable,
// waits for that and tries again.
void TlsSocket::step() {
  if (ssl_ == nullptr) return finish(net::error::no_memory, 0);
  ERR_clear_error();
  std::size_t n = 0;
  int r = 0;
  switch (kind_) {
    case Kind::kHandshake:
      r = SSL_do_handshake(ssl_);
      break;
    case Kind::kRead:
      if (read_size_ == 0) return finish({}, 0);
      r = SSL_read_ex(ssl_, read_to_, read_size_, &n);
      break;
    case Kind::kWrite:
      if (write_size_ == 0) return finish({}, 0);
      r = SSL_write_ex(ssl_, write_from_, write_size_, &n);
      break;
  }
  if (r == 1) return finish({}, n);
  const int err = SSL_get_error(ssl_, r);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    // The wait holds the handler meanwhile: an event loop that ends with the
    // wait pending destroys it, and with it what the handler keeps alive
    // (its connection, which owns this socket), rather than leave the two
    // holding each other.
    socket_.async_wait(err == SSL_ERROR_WANT_READ ? net::socket_base::wait_read : net::socket_base::wait_write,
                       [this, done = std::move(done_)](boost::system::error_code ec) mutable {
                         done_ = std::move(done);
                         if (ec) return finish(ec, 0);
                         step();
                       });
    return;
  }
  if (err == SSL_ERROR_ZERO_RETURN) return finish(net::error::eof, 0);
  if (err == SSL_ERROR_SYSCALL) {
    const int saved = errno;
    ERR_clear_error();
    if (saved == 0 || saved == ECONNRESET || saved == EPIPE) return finish(net::error::eof, 0);
    return finish(boost::system::error_code(saved, boost::system::system_category()), 0);
  }
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return finish(net::error::connection_aborted, 0);
  finish(boost::system::error_code(static_cast<int>(code), net::error::get_ssl_category()), 0);
}

// Hands the outcome to the handler on the socket's executor, never inside
// the call that started the operation.
void TlsSocket::finish(boost::system::error_code ec, std::size_t n) {
  // A connection between answers keeps no record's worth of joined bytes.
  if (joined_.capacity() > kKeptJoined) std::string().swap(joined_);
  Done done = std::move(done_);
  net::post(socket_.get_executor(), [done = std::move(done), ec, n] { done(ec, n); });
}

}  // namespace quorrel::platform::http
