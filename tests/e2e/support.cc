/*
 * Runs the real server binary as a child process on a database made for the test, and talks to it
 * over loopback sockets, in plain TCP or TLS. StartServer creates the database, picks a port,
 * spawns the process and waits until the port accepts connections; RunningServer's destructor
 * stops the process first and then drops the database. HTTPClient writes requests and parses
 * answers over Connection, which hides whether TLS is in use, and hands the parsed answers to the
 * answer log. SecureMode is read once from the environment, so servers and clients in one process
 * agree on certificates and tokens.
 */
#include "tests/e2e/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/sockios.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>

#include "internal/platform/auth/token_file.h"
#include "internal/platform/http/testing/certificate.h"
#include "internal/platform/sql/sql.h"
#include "tests/e2e/answer_log.h"

// POSIX leaves this declaration to the program. ServerProcess copies the test's own environment
// from it.
extern char** environ;

namespace quorrel::e2e {

namespace {

// 127.0.0.1:`port`.
sockaddr_in loopback(uint16_t port) {
  // Address and port are kept in network byte order. Port 0 stays 0 and makes bind choose a free
  // port, which ListenOnLoopback uses.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

// The ports FreePort chooses from: below the kernel's ephemeral range, which
// the suite's own client connections draw from by the thousand.
std::pair<int, int> portRange() {
  // The upper end is exclusive. An ephemeral range that starts at 32768 leaves 10000 to 20000 as
  // it is; one that starts at 15000 cuts it to 10000 to 15000. If the file cannot be read, or its
  // range starts outside these bounds, the defaults stay.
  int low = 10000, high = 20000;
  int ephemeral = 0;
  if (std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range"); in >> ephemeral) {
    if (ephemeral > low && ephemeral < high) high = ephemeral;
  }
  return {low, high};
}

// Whether a server could bind 127.0.0.1:`port` now, as the service does
// (address reuse on, so that connections in TIME_WAIT don't count).
bool bindable(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr = loopback(port);
  // Binding is enough of a test: Linux refuses it while another socket listens on the port, even
  // with address reuse on. The answer holds for this moment only, as the socket is closed again at
  // once.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// What secure mode gives every server: a certificate and a token file,
// made once per test process, and the token that the file admits to write.
class SecureFiles {
 public:
  SecureFiles() {
    const auto pair = platform::http::testing::WriteSelfSignedCertificate(dir_.path(), "quorrel-e2e");
    cert_file = pair.cert_file;
    key_file = pair.key_file;
    auto minted = platform::auth::MintToken("e2e", platform::auth::Scope::kWrite);
    if (!minted) {
      // This runs while a static is being built, outside any one test, and no secure server could
      // be used without the token, so the whole process stops.
      std::fprintf(stderr, "minting the test token: %s\n", minted.error().text().c_str());
      std::abort();
    }
    token = minted->token;
    // The server's file gets the minted line; the clients send the token from the same minting.
    tokens_file = dir_.Write("tokens", minted->line + "\n");
  }

 private:
  TempDir dir_;  // first, so that it exists before the files are written

 public:
  std::string cert_file, key_file, tokens_file, token;
};

const SecureFiles& secureFiles() {
  // Built on the first call, so a plain run writes no files, and C++ builds it once even if
  // several threads ask together.
  static const SecureFiles files;
  return files;
}

// The clients' side of TLS: any certificate is taken; writes may stop part
// way, and go on from a moved buffer; a peer that closes without TLS's
// closing alert reads as the end of the connection, as it would in plain TCP.
SSL_CTX* clientTLS() {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    if (c == nullptr) std::abort();
    // The servers' certificate is the self-signed one from SecureFiles, which no authority vouches
    // for, so verification would fail each handshake.
    SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(c, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that has
    // gone must fail the write, not end this process.
    ::signal(SIGPIPE, SIG_IGN);
    return c;
  }();
  return ctx;
}

}  // namespace

bool SecureMode() {
  static const bool secure = [] {
    const char* v = std::getenv("QUORREL_TEST_SECURE");
    // Unset, empty and "0" mean plain; another value, even "no", means secure.
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return secure;
}

std::string CredentialsLine() {
  // A whole header line with its line ending, or nothing, so that callers can append the result in
  // either mode.
  return SecureMode() ? "Authorization: Bearer " + secureFiles().token + "\r\n" : "";
}

std::unique_ptr<Connection> Connection::Open(uint16_t port, std::chrono::milliseconds timeout) {
  // Bounds the TLS handshake. The TCP connect before it still blocks, as the socket is made
  // non-blocking only afterwards.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return nullptr;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Sends small writes at once, without holding them back until earlier data is acknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!SecureMode()) return std::unique_ptr<Connection>(new Connection(fd, nullptr));
  SSL* ssl = SSL_new(clientTLS());
  // The object takes over the socket and the TLS state before either is checked, so that its
  // destructor frees both on the early return. Close copes with a null `ssl`.
  std::unique_ptr<Connection> conn(new Connection(fd, ssl));
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) return nullptr;
  for (;;) {
    // On a non-blocking socket the handshake stops whenever it needs the peer. OpenSSL then says
    // whether it waits to read or to write, and the poll below waits for just that, for the time
    // that is left.
    const int r = SSL_connect(ssl);
    if (r == 1) return conn;
    const int err = SSL_get_error(ssl, r);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
  }
  // OpenSSL's error queue belongs to the thread and SSL_get_error looks at it, so an entry left
  // here could spoil the verdict on the thread's next connection.
  ERR_clear_error();
  conn->Close(true);
  // Set after Close, whose system calls may change errno. HTTPClient::Do reports it as the reason
  // why the connection was not made.
  errno = EPROTO;
  return nullptr;
}

Connection::~Connection() { Close(); }

void Connection::Close(bool reset) {
  // Makes a second call harmless: the destructor calls Close again after an explicit one.
  if (fd_ < 0) return;
  SSL* ssl = static_cast<SSL*>(ssl_);
  if (reset) {
    // Lingering on with a time of zero makes close() drop unsent data and send a reset in place of
    // the ordinary end.
    const linger lg{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else if (ssl != nullptr && SSL_is_init_finished(ssl)) {
    (void)SSL_shutdown(ssl);  // sends the alert; the peer's answer is not awaited
  }
  // SSL_set_fd leaves the socket in the caller's hands, so freeing the TLS state does not close
  // it; that is done separately below.
  if (ssl != nullptr) SSL_free(ssl);
  ERR_clear_error();
  ssl_ = nullptr;
  ::close(fd_);
  fd_ = -1;
}

// Gives the events that poll reports, which can include an error or hang-up that was not asked
// for, or 0 after a timeout or a failed poll. A negative timeout waits without limit.
short Connection::Wait(short events, std::chrono::milliseconds timeout) {
  // Bytes that OpenSSL has already decrypted are no longer in the socket, so poll would wait for
  // new ones while these lie ready.
  if ((events & POLLIN) != 0 && ssl_ != nullptr && SSL_pending(static_cast<SSL*>(ssl_)) > 0) return POLLIN;
  pollfd p{fd_, events, 0};
  const int n = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
  return n > 0 ? p.revents : 0;
}

// A positive result is a number of bytes, -1 means nothing yet, and 0 means that the connection is
// over.
ssize_t Connection::Read(char* buf, std::size_t size) {
  if (ssl_ == nullptr) {
    const ssize_t n = ::recv(fd_, buf, size, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return -1;
    // Turns the remaining errors into 0, so a reset by the peer reads like an ordinary end.
    return std::max<ssize_t>(n, 0);
  }
  SSL* ssl = static_cast<SSL*>(ssl_);
  // SSL_read takes its size as an int, so larger buffers are cut to what an int can hold.
  const int n = SSL_read(ssl, buf, static_cast<int>(std::min<std::size_t>(size, INT32_MAX)));
  if (n > 0) return n;
  const int err = SSL_get_error(ssl, n);
  ERR_clear_error();
  return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? -1 : 0;
}

// The signs differ from Read's: here 0 means that nothing could be written yet and -1 that the
// connection has failed.
ssize_t Connection::Write(std::string_view bytes) {
  // Keeps zero-length writes away from SSL_write, which does not define them.
  if (bytes.empty()) return 0;
  if (ssl_ == nullptr) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return n <= 0 ? -1 : n;
  }
  SSL* ssl = static_cast<SSL*>(ssl_);
  const int n = SSL_write(ssl, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), INT32_MAX)));
  if (n > 0) return n;
  const int err = SSL_get_error(ssl, n);
  ERR_clear_error();
  return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
}

bool Connection::WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = Write(bytes);
    if (n < 0) return false;
    if (n == 0) {
      // Waits without a deadline, so a peer that stays connected but does not read can hold this
      // call for good. A broken connection wakes the poll, and the next Write then reports the
      // failure.
      Wait(POLLOUT, std::chrono::milliseconds(-1));
      continue;
    }
    // After a partial write the loop goes on with the rest: if 4 of 10 bytes were taken, 6 remain.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// True when the peer has acknowledged our bytes and the server process has also read them out of
// its socket. The second half is looked up in the kernel's table of TCP sockets, which works
// because both ends are on this machine.
bool Connection::Delivered() const {
  int unsent = 0;
  // SIOCOUTQ counts bytes that are not yet acknowledged, including those already sent.
  if (::ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent != 0) return false;
  sockaddr_in self{}, peer{};
  socklen_t len = sizeof self;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
  len = sizeof peer;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
  // The server's end: local address our peer, remote address us.
  char local[32], remote[32];
  std::snprintf(local, sizeof local, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
  std::snprintf(remote, sizeof remote, "%08X:%04X", self.sin_addr.s_addr, ntohs(self.sin_port));
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  while (std::getline(tcp, line)) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue ..."
    std::istringstream fields(line);
    std::string sl, l, r, st, queues;
    // Also passes over the table's heading, whose words match neither address.
    if (!(fields >> sl >> l >> r >> st >> queues) || l != local || r != remote) continue;
    const std::size_t colon = queues.find(':');
    // The part after the colon is the receive queue in hexadecimal: 00000000:0000001A means 26
    // bytes that the server has not read yet, so the answer is false.
    return colon != std::string::npos && std::strtoul(queues.c_str() + colon + 1, nullptr, 16) == 0;
  }
  // Without a row for the server's end there is nothing to show that the bytes were read.
  return false;
}

// Appends what one successful read yields and returns, so a caller that needs more calls again
// with the same deadline.
Connection::Got Connection::ReadUntil(std::string& into, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed the wait is zero, which still picks up bytes that are already
    // there. A negative value must not get through, as Wait would take it for no limit.
    if (Wait(POLLIN, std::max(left, 0ms)) == 0) return Got::kTimeout;
    char buf[65536];
    const ssize_t n = Read(buf, sizeof buf);
    if (n == 0) return Got::kEnd;
    // A result of -1, such as part of a TLS record, falls through to another round with the time
    // that is left.
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      return Got::kBytes;
    }
  }
}

uint16_t FreePort() {
  // The lock files are those of scripts/ports.sh, so tests and scripts that
  // run at once never choose the same port. A lock is held until this
  // process exits: the server given the port may start at any time.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "quorrel-ports";
  // An error here is not looked at: without the directory the lock files cannot be opened, and the
  // function ends up returning 0.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 01777);
  const auto [low, high] = portRange();
  std::mt19937 random(std::random_device{}());
  for (int i = 0; i < 1000; ++i) {
    // With the range 10000 to 20000, a draw of 27500 gives 10000 + 7500 = 17500.
    const auto port = static_cast<uint16_t>(low + static_cast<int>(random() % static_cast<unsigned>(high - low)));
    const std::string lock = (dir / std::to_string(port)).string();
    // Close-on-exec matters: the lock belongs to the open file, and a copy inherited by a spawned
    // server would keep the port locked after the tests have exited.
    const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    ::fchmod(fd, 0666);
    // Each open makes a lock holder of its own, so a port given out earlier by this same process
    // is refused as well. The lock is taken before the port is tried, so two processes cannot both
    // try it and find it free.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) return port;  // `fd` stays open
    ::close(fd);
  }
  // No port was found in 1000 tries; 0 is outside the range and marks the failure.
  return 0;
}

// Binds to port 0 and then asks the kernel which port it chose. `port` is set only on success, and
// the caller has to close the descriptor returned.
int ListenOnLoopback(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(0);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

std::string ServerBinary() { return QUORREL_SERVER_BINARY; }

ServerProcess::ServerProcess(const std::map<std::string, std::string>& env) {
  // The child gets the test's own environment with `env` laid over it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // An empty value removes the variable and does not set it to "". StartServerOn relies on this:
    // its empty QUORREL_STATIC_DIR keeps a value in the developer's shell from reaching the
    // server.
    if (v.empty()) {
      vars.erase(k);
    } else {
      vars[k] = v;
    }
  }
  std::vector<std::string> strings;
  for (const auto& [k, v] : vars) strings.push_back(k + "=" + v);
  // Pointers are taken only after `strings` is complete: growing the vector moves its strings, and
  // the text of short ones moves with them.
  std::vector<char*> envp;
  for (auto& s : strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe's own descriptors close on exec, but the copy made by dup2 does not, so stderr is the
  // child's single hold on the pipe.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The server writes nothing there; a server left behind by a crashed test
  // must not hold the test's output open.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::string bin = ServerBinary();
  char* argv[] = {bin.data(), nullptr};
  if (posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Ports are noted only if the spawn succeeded, and the destructor forgets the same ones.
  if (pid_ > 0) {
    for (const auto& [port, listener] : ListenersOf(vars)) {
      NoteListener(port, listener);
      listeners_.push_back(port);
    }
  }
  ::close(pipe_fds[1]);
  err_fd_ = pipe_fds[0];
  // With this process's writing end closed above, read() reports the end of the file once the
  // server has exited, and that ends the thread.
  reader_ = std::thread([this] {
    // Holds an unfinished line between reads: "ab" and a line break followed by "cd" stores ab and
    // keeps cd for the next bytes.
    std::string partial;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(err_fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mu_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    // Text without a closing line break, such as the last words of a crash, is stored too. eof_ is
    // set under the lock, so a thread in WaitForLog cannot miss it.
    std::lock_guard lock(mu_);
    if (!partial.empty()) lines_.push_back(partial);
    eof_ = true;
    cv_.notify_all();
  });
}

ServerProcess::~ServerProcess() {
  for (const uint16_t port : listeners_) ForgetListener(port);
  // A status means that the process has already been reaped, and its number may by now belong to
  // another process that must not be killed.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  // Joined after the kill, which gives the thread its end of file, and before the descriptor that
  // it reads from is closed.
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) ::close(err_fd_);
}

// Looks through the lines gathered so far as well, so text logged before the call counts, and a
// second wait for the same text succeeds at once.
bool ServerProcess::WaitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The wait also ends at the end of the log, so that a server that died is noticed without
  // sitting out the timeout. The search is then repeated to tell the two cases apart.
  return cv_.wait_for(lock, timeout, [&] {
    return eof_ || std::any_of(lines_.begin(), lines_.end(),
                               [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }) && std::any_of(lines_.begin(), lines_.end(),
                    [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::optional<int> ServerProcess::WaitExit(std::chrono::milliseconds timeout) {
  // The kernel hands out an exit status once, so it is remembered for later calls and for the
  // destructor.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A death by signal is reported as shells do it: SIGKILL, number 9, gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Waits for the rest of the log, so that Lines() is complete once an exit has been reported.
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::vector<std::string> ServerProcess::Lines() {
  // Returns a copy made under the lock, as the reading thread may still be adding lines.
  std::lock_guard lock(mu_);
  return lines_;
}

std::string HTTPResponse::Header(const std::string& lower_name) const {
  // readResponse stores names in lower case, so a name with capitals finds nothing. An absent
  // header and an empty one both give "".
  auto it = headers.find(lower_name);
  return it == headers.end() ? "" : it->second;
}

HTTPClient::HTTPClient(uint16_t port, std::chrono::milliseconds timeout) : port_(port), timeout_(timeout) {}
HTTPClient::~HTTPClient() { Close(); }

void HTTPClient::Close(bool reset) {
  if (conn_) conn_->Close(reset);
  conn_.reset();
  // Bytes left from the old connection must not be taken for the start of an answer on the next
  // one.
  buf_.clear();
  sent_.clear();
}

bool HTTPClient::connect() {
  Close();
  conn_ = Connection::Open(port_, timeout_);
  return conn_ != nullptr;
}

namespace {

std::string lower(std::string s) {
  // The cast comes first because tolower is undefined for negative values, which a plain char can
  // hold.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// Takes one answer off the front of buf_ and leaves what follows for the next call, so several
// answers that arrive together are read one by one. `head` says that the request was a HEAD, whose
// answer has no body whatever length it names.
std::optional<HTTPResponse> HTTPClient::readResponse(bool head) {
  // Reads until the header block is complete, then the body by its length.
  timed_out_ = false;
  got_bytes_ = !buf_.empty();
  // One deadline covers headers and body together, so a slow trickle of bytes does not extend it.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  // Gets more bytes into buf_. It is false both at a timeout and at the end of the connection;
  // timed_out_ tells Do which one it was.
  auto fill = [&]() -> bool {
    const Connection::Got got = conn_->ReadUntil(buf_, deadline);
    timed_out_ = got == Connection::Got::kTimeout;
    if (got != Connection::Got::kBytes) return false;
    got_bytes_ = true;
    return true;
  };
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HTTPResponse res;
  const std::string head_block = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t line_end = head_block.find("\r\n");
  const std::string status_line = head_block.substr(0, line_end);
  // "HTTP/1.1 200" has 12 characters, and the status is the three from position 9 on. A shorter
  // line could not hold it.
  if (status_line.size() < 12) return std::nullopt;
  res.status = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head_block.size() : line_end + 2;
  while (pos < head_block.size()) {
    size_t e = head_block.find("\r\n", pos);
    if (e == std::string::npos) e = head_block.size();
    const std::string line = head_block.substr(pos, e - pos);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // Names are lowered for Header's lookup. When a header is repeated, the last value replaces
      // the earlier ones.
      res.headers[lower(line.substr(0, colon))] = value;
    }
    pos = e + 2;
  }
  size_t length = 0;
  // Answers with 204 or 304 have no body either, so waiting for one would run into the deadline.
  if (!head && res.status != 204 && res.status != 304) {
    const std::string cl = res.Header("content-length");
    if (!cl.empty()) {
      length = std::stoul(cl);
    } else if (lower(res.Header("transfer-encoding")) == "chunked") {
      return std::nullopt;  // the server always sends a length
    } else {
      // With neither a length nor chunks, the body is what arrives until the connection ends.
      while (fill()) {
      }
      length = buf_.size();
    }
  }
  while (buf_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  res.body = buf_.substr(0, length);
  buf_.erase(0, length);
  if (lower(res.Header("connection")) == "close") conn_.reset();  // what was sent is still to be recorded
  return res;
}

HTTPResponse HTTPClient::Do(const std::string& method, const std::string& target, const std::string& body,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  bool credentials = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    // A caller's own Authorization header, even an empty one, takes the place of the suite's
    // token, so tests can send wrong credentials or none in secure mode.
    credentials = credentials || lower(k) == "authorization";
  }
  if (!credentials) req += CredentialsLine();
  // POST and PUT state a length even with an empty body, as "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  std::string refused;  // why the last connection could not be made
  // The second try is for a kept connection that the server has closed meanwhile, which shows only
  // when it is used.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!conn_ && !connect()) {
      refused = std::strerror(errno);
      continue;
    }
    if (!conn_->WriteAll(req)) {
      // Drops the broken connection, so that the next round opens a new one.
      Close();
      continue;
    }
    if (auto res = readResponse(method == "HEAD")) {
      RecordAnswer(port_, req, *res);
      return *res;
    }
    Close();
    // Only a connection that the server closed before answering at all is
    // worth a second try: a request that timed out may still be served.
    if (timed_out_ || got_bytes_) break;
  }
  // Records a failure that does not stop the test, and the caller goes on with an empty response.
  ADD_FAILURE() << "no answer to " << method << " " << target << (timed_out_ ? " (timed out)" : "")
                << (refused.empty() ? "" : " (not connected: " + refused + ")");
  return {};
}

std::optional<HTTPResponse> HTTPClient::Raw(const std::string& bytes) {
  if (!Send(bytes)) return std::nullopt;
  return Read();
}

bool HTTPClient::Send(const std::string& bytes) {
  if (!conn_ && !connect()) return false;
  // The first line is all the answer log needs.
  constexpr std::size_t kKept = 8192;
  // Several Sends before one Read add up here, to 8192 bytes at most: with 8000 kept, 192 more are
  // taken. The bytes that go out are not cut.
  if (sent_.size() < kKept) sent_.append(bytes, 0, kKept - sent_.size());
  return conn_->WriteAll(bytes);
}

// Needs the connection that an earlier Send has opened. What was sent is forgotten even when no
// answer came, so it is not logged with a later one.
std::optional<HTTPResponse> HTTPClient::Read() {
  auto res = readResponse(false);
  if (res) RecordAnswer(port_, sent_, *res);
  sent_.clear();
  return res;
}

HTTPResponse Request(uint16_t port, const std::string& method, const std::string& target,
                     const std::string& body) {
  // A client for this one request, whose connection closes when the function returns.
  HTTPClient c(port);
  return c.Do(method, target, body);
}

std::string TestServerDSN() {
  const char* v = std::getenv("QUORREL_TEST_MYSQL_DSN");
  // An unset variable gives "", which the tests take as the sign to skip.
  return v == nullptr ? "" : v;
}

// Puts `name` where the database stands, between the last slash and the query:
// user@tcp(host)/old?x=1 becomes user@tcp(host)/name?x=1. Without a query, ?parseTime=true is
// added.
std::string DSNFor(const std::string& server_dsn, const std::string& name) {
  const auto slash = server_dsn.rfind('/');
  const auto q = server_dsn.find('?', slash);
  std::string out = server_dsn.substr(0, slash + 1) + name;
  out += q == std::string::npos ? "?parseTime=true" : server_dsn.substr(q);
  return out;
}

void ExecSQL(const std::string& dsn, const std::string& statement) {
  auto db = platform::sql::Db::Open(dsn);
  // A failed assertion leaves this function only: CreateDatabase, for one, still returns its name,
  // and the test goes on with the failure recorded.
  ASSERT_TRUE(db.has_value()) << db.error().text();
  auto r = (*db)->Exec(base::Context::Background(), statement);
  ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().text();
  (*db)->Close();
}

void ServerTest::SetUp() {
  if (TestServerDSN().empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  server_ = StartServer(env_);
  ASSERT_TRUE(server_ && server_->process);
  client_ = std::make_unique<HTTPClient>(server_->port);
}

std::optional<std::map<std::string, std::string>> TitlesByID(platform::sql::Db& db) {
  auto rows = db.Query(base::Context::Background(), "SELECT id, title FROM todos");
  if (!rows) return std::nullopt;
  std::map<std::string, std::string> out;
  std::string id, title;
  while (rows->Next()) {
    const platform::sql::Dest dests[] = {&id, &title};
    if (!rows->Scan(dests)) return std::nullopt;
    out[id] = title;
  }
  // Next() also stops when reading breaks off, so without this check half a table could pass for
  // the whole.
  if (!rows->Err()) return std::nullopt;
  return out;
}

std::string CreateDatabase(const std::string& server_dsn, const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // Gives names such as e2e_4242_0_51234. The counter tells databases of one process apart and the
  // process id those of parallel runs; the random part guards against leftovers from an earlier
  // process with the same id.
  const std::string name = prefix + "_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
  ExecSQL(server_dsn, "CREATE DATABASE `" + name + "`");
  return name;
}

void DropDatabase(const std::string& server_dsn, const std::string& name) {
  ExecSQL(server_dsn, "DROP DATABASE IF EXISTS `" + name + "`");
}

// Connects with a blocking socket and gives the descriptor to the caller, who closes it, or -1.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

RunningServer::~RunningServer() {
  // Ends the process before its database goes, since ServerProcess's destructor waits until the
  // server is dead.
  process.reset();
  if (!db.empty() && !server_dsn.empty()) DropDatabase(server_dsn, db);
}

bool WaitListening(uint16_t port) {
  // A thousand tries with 10 ms between them, about ten seconds. The server sees the successful
  // one as a connection that closes without a request.
  for (int i = 0; i < 1000; ++i) {
    if (const int fd = ConnectLoopback(port); fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::unique_ptr<RunningServer> StartServer(std::map<std::string, std::string> env) {
  const std::string server = TestServerDSN();
  if (server.empty()) return nullptr;
  return StartServerOn(server, std::move(env), true);
}

std::unique_ptr<RunningServer> StartServerOn(const std::string& server, std::map<std::string, std::string> env,
                                             bool drop_db) {
  auto s = std::make_unique<RunningServer>();
  s->db = CreateDatabase(server, "e2e");
  // Left empty otherwise, which tells the destructor of RunningServer to keep the database.
  if (drop_db) s->server_dsn = server;
  s->dsn = DSNFor(server, s->db);
  s->port = FreePort();
  // try_emplace leaves the caller's own settings alone; these are defaults.
  env.try_emplace("QUORREL_MYSQL_DSN", s->dsn);
  env.try_emplace("QUORREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(s->port));
  env.try_emplace("QUORREL_STATIC_DIR", "");
  if (SecureMode()) {
    const SecureFiles& files = secureFiles();
    env.try_emplace("QUORREL_TLS_CERT_FILE", files.cert_file);
    env.try_emplace("QUORREL_TLS_KEY_FILE", files.key_file);
    env.try_emplace("QUORREL_AUTH_TOKENS_FILE", files.tokens_file);
  }
  s->process = std::make_unique<ServerProcess>(env);
  if (!s->process->WaitForLog("Server started on ")) {
    ADD_FAILURE() << "server did not start";
    // Returned even after a failed start, so that its destructor still cleans up the process and
    // the database.
    return s;
  }
  // The start line comes before the listener opens: wait until it accepts.
  if (WaitListening(s->port)) return s;
  ADD_FAILURE() << "server never accepted connections";
  return s;
}

std::vector<std::string> SanitizerReports(ServerProcess& process) {
  std::vector<std::string> out;
  for (const std::string& line : process.Lines()) {
    // A report's first line, and everything after it (its stacks).
    if (out.empty() && line.find("Sanitizer") == std::string::npos &&
        line.find("runtime error:") == std::string::npos) {
      continue;
    }
    out.push_back(line);
  }
  return out;
}

PrivateMariaDB::PrivateMariaDB()
    : script_(std::string(QUORREL_SOURCE_DIR) + "/scripts/mariadb"),
      dir_(std::filesystem::temp_directory_path() / ("quorrel-private-db-" + std::to_string(::getpid()) + "-" +
                                                     std::to_string(std::random_device{}() % 100000))),
      port_(FreePort()) {
  ok_ = Start();
}

PrivateMariaDB::~PrivateMariaDB() {
  // The server is stopped before its directory is deleted, as the script's stop command works on
  // that directory.
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string PrivateMariaDB::ServerDSN() const {
  const char* password = std::getenv("QUORREL_DB_PASSWORD");
  // Names no database between the slash and the query; DSNFor puts one there.
  return "root:" + std::string(password != nullptr && *password != '\0' ? password : "908172") + "@tcp(127.0.0.1:" +
         std::to_string(port_) + ")/?parseTime=true";
}

bool PrivateMariaDB::Start() {
  // Output is discarded but errors still show. The call returns when the script has finished, and
  // an exit status of 0 counts as success.
  const std::string cmd = script_ + " start " + dir_ + " " + std::to_string(port_) + " >/dev/null";
  return std::system(cmd.c_str()) == 0;
}

bool PrivateMariaDB::Stop() {
  const std::string cmd = script_ + " stop " + dir_;
  return std::system(cmd.c_str()) == 0;
}

bool PrivateMariaDB::Kill() {
  std::ifstream in(dir_ + "/mysqld.pid");
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  if (::kill(pid, SIGKILL) != 0) return false;
  // Not our child: wait until whoever adopted it has reaped it, since the
  // script takes a pid that still exists, zombie or not, for a running
  // server.
  for (int i = 0; i < 3000; ++i) {
    // Signal 0 is not delivered and only asks whether the process exists; ESRCH means that it is
    // gone. The loop gives it 3000 rounds of 10 ms, about 30 seconds.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

uint64_t RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  // Raises the soft limit to the hard one, which needs no privilege. The limit is then read back,
  // so the value returned is the one in force even if the change was refused.
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

std::vector<std::string> ExpectFailedStart(const std::string& db_dsn, std::map<std::string, std::string> env,
                                           const std::string& want) {
  SCOPED_TRACE(want);
  env["QUORREL_MYSQL_DSN"] = db_dsn;
  env["QUORREL_HTTP_ADDR"] = "127.0.0.1:" + std::to_string(FreePort());
  ServerProcess process(env);
  // An exit seen here also means that the log has been read to its end, so the last line looked at
  // below really is the server's last.
  const std::optional<int> status = process.WaitExit(15s);
  EXPECT_TRUE(status.has_value());
  // A process that is still running counts as -1, which fails the comparison without reading an
  // empty optional.
  EXPECT_EQ(status.value_or(-1), 1);
  std::vector<std::string> lines = process.Lines();
  EXPECT_FALSE(lines.empty());
  if (!lines.empty()) {
    // Only the end of the line is compared, after a space, so that whatever the logger writes in
    // front does not matter.
    EXPECT_TRUE(lines.back().ends_with(" " + want)) << lines.back();
  }
  return lines;
}

// Shares the database of `first`, which must outlive the result, because its destructor drops that
// database. No certificate or token is set up here, so tests of plain instances skip secure mode.
std::unique_ptr<ServerProcess> StartSecondInstance(const RunningServer& first, uint16_t& port) {
  port = FreePort();
  auto second = std::make_unique<ServerProcess>(std::map<std::string, std::string>{
      {"QUORREL_MYSQL_DSN", first.dsn},
      {"QUORREL_HTTP_ADDR", "127.0.0.1:" + std::to_string(port)},
      {"QUORREL_STATIC_DIR", ""}});
  if (!second->WaitForLog("Server started on ") || !WaitListening(port)) {
    ADD_FAILURE() << "the second instance did not start";
    return nullptr;
  }
  return second;
}

}  // namespace quorrel::e2e
