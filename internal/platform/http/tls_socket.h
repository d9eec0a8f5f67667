#pragma once

// Private to platform/http: TLS spoken by OpenSSL straight on a connection's
// socket.

#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <cstddef>
#include <functional>
#include <string>

namespace quorrel::platform::http {

// The server side of one TLS connection over `socket`, which it borrows.
// OpenSSL reads and writes the socket itself, and its record buffers are
// given back whenever nothing is pending (SSL_MODE_RELEASE_BUFFERS), so an
// idle connection holds only its session state. One operation at a time;
// every handler runs on the socket's executor, never inside the call that
// starts it. Errors of OpenSSL come in Asio's ssl category, with OpenSSL's
// error code as the value; the peer's close is net::error::eof.
class TlsSocket {
 public:
  using Done = std::function<void(boost::system::error_code, std::size_t)>;

  TlsSocket(boost::asio::ip::tcp::socket& socket, SSL_CTX* ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  void AsyncHandshake(std::function<void(boost::system::error_code)> done);
  void AsyncReadSome(boost::asio::mutable_buffer buffer, Done done);
  // Writes some of `first` and `second`, in order: both together, at most a
  // record's worth, when they fit one.
  void AsyncWriteSome(boost::asio::const_buffer first, boost::asio::const_buffer second, Done done);

 private:
  enum class Kind { kHandshake, kRead, kWrite };
  void step();
  void finish(boost::system::error_code ec, std::size_t n);

  boost::asio::ip::tcp::socket& socket_;
  SSL* ssl_ = nullptr;
  Kind kind_ = Kind::kRead;
  char* read_to_ = nullptr;
  std::size_t read_size_ = 0;
  const char* write_from_ = nullptr;
  std::size_t write_size_ = 0;
  std::string joined_;  // two buffers written as one record
  Done done_;
};

}  // namespace quorrel::platform::http
