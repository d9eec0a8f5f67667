#include "internal/platform/http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/percent.h"

namespace quorrel::platform::http {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

constexpr std::size_t kFileChunkBytes = 64 * 1024;
// A connection between requests keeps a read buffer up to this size; a
// larger one, grown for a large request, is given back.
constexpr std::size_t kKeptReadBuffer = 4 * 1024;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How long a connection refused with an error stays half-open, so that the
// client reads the answer before unread input makes the close a reset.
constexpr auto kLingerTime = 500ms;
// How long a blocking request runs before its client is watched for leaving
// (between one and two of these).
constexpr auto kWatchDelay = 10ms;

class ServerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "quorrel.http.server"; }
  std::string message(int) const override { return "server closed"; }
};

const std::error_category& serverCategory() noexcept {
  static const ServerCategory kCategory;
  return kCategory;
}

// ---------------------------------------------------------------------------
// Texts and bytes.

char lowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

bool containsFold(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equalsFold(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// System error texts as people read them in error chains: "address already
// in use", not "Address already in use".
std::string lowerFirst(std::string text) {
  if (!text.empty()) text[0] = lowerASCII(text[0]);
  return text;
}


struct Target {
  std::string path{};
  std::string raw_query{};
  bool has_query = false;
};

// Splits a request target into its decoded path and raw query. Accepts the
// origin form ("/p?q"), the absolute form ("http://h/p?q"), "*", and for
// CONNECT the authority form ("host:port", which has no path). Nothing, for
// a target of another form or with a malformed escape.
std::optional<Target> parseTarget(std::string_view method, std::string_view target) {
  if (target == "*") return Target{.path = "*"};
  std::string_view rest = target;
  if (!target.starts_with('/')) {
    const std::size_t scheme_end = target.find("://");
    const bool absolute =
        scheme_end != std::string_view::npos && scheme_end > 0 &&
        std::all_of(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(scheme_end), [](char c) {
          return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (!absolute) {
      if (method == "CONNECT") return Target{};
      return std::nullopt;
    }
    rest = target.substr(scheme_end + 3);
    rest = rest.substr(std::min(rest.find_first_of("/?"), rest.size()));
  }
  Target out;
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    out.has_query = true;
    out.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  auto path = base::PercentDecode(rest);
  if (!path) return std::nullopt;
  out.path = std::move(*path);
  return out;
}

constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<size_t>(c)] = true;
  for (const char c : std::string_view("!#$%&'*+-.^_`|~")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

bool isTokenChar(char c) { return kTokenChars[static_cast<unsigned char>(c)]; }

void appendNumber(std::string& out, uint64_t value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

void appendHTTPDate(std::string& out) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Formatted once a second per thread.
  thread_local std::time_t shown_at = -1;
  thread_local char shown[64];
  thread_local std::size_t shown_length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != shown_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    const int n = std::snprintf(shown, sizeof shown, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    shown_length = n > 0 ? static_cast<std::size_t>(n) : 0;
    shown_at = now;
  }
  out.append(shown, shown_length);
}

// How the answer to one request is framed.
struct Framing {
  bool head = false;      // answering HEAD: no body
  unsigned version = 11;  // of the request
  bool close = false;     // the connection ends after this answer
  bool linger = false;    // ... and stays half-open a while first
};

// The status line and header block of `res`. Fields that frame the message
// come from the server, whatever the handler set; values lose any line
// breaks, and fields with invalid names are left out.
std::string headerBlock(const Response& res, int status, const Framing& framing, bool bodyless, uint64_t length) {
  std::string out;
  out.reserve(256);
  out += "HTTP/1.1 ";
  appendNumber(out, static_cast<uint64_t>(status));
  out += ' ';
  const std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (!reason.starts_with('<')) out += reason;
  out += "\r\n";
  bool has_date = false;
  for (const Header& h : res.headers.items()) {
    if (h.name.empty() || !std::all_of(h.name.begin(), h.name.end(), isTokenChar)) continue;
    if (equalsFold(h.name, "Content-Length") || equalsFold(h.name, "Transfer-Encoding") ||
        equalsFold(h.name, "Connection")) {
      continue;
    }
    has_date = has_date || equalsFold(h.name, "Date");
    out += h.name;
    out += ": ";
    for (const char c : h.value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    appendHTTPDate(out);
    out += "\r\n";
  }
  if (framing.close) {
    out += "Connection: close\r\n";
  } else if (framing.version < 11) {
    out += "Connection: keep-alive\r\n";
  }
  // A HEAD answer whose handler set neither a body nor a length can't say
  // how long the body would be.
  if (!bodyless && (!framing.head || res.head_length || length > 0)) {
    out += "Content-Length: ";
    appendNumber(out, length);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// ---------------------------------------------------------------------------
// Listening addresses.

struct ListenAddress {
  std::optional<net::ip::address> ip;  // empty: every interface
  uint16_t port = 0;
  std::string shown;  // how errors name the address: ":8080", "127.0.0.1:8080"
};

base::Error addressError(std::string_view detail) {
  std::string text = "listen tcp: ";
  text.append(detail);
  return base::Error(std::make_error_code(std::errc::invalid_argument), std::move(text));
}

std::string showEndpoint(const std::optional<net::ip::address>& ip, uint16_t port) {
  std::string out;
  if (ip && ip->is_v6()) {
    out.push_back('[');
    out.append(ip->to_string());
    out.push_back(']');
  } else if (ip) {
    out = ip->to_string();
  }
  out += ':';
  appendNumber(out, port);
  return out;
}

// "host:port" into its two parts; "[v6]:port" for IPv6 literals.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport) {
  const auto fail = [&](std::string_view why) {
    return std::unexpected(addressError("address " + std::string(hostport) + ": " + std::string(why)));
  };
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  std::size_t no_open_from = 0;
  std::size_t no_close_from = 0;
  if (hostport.starts_with('[')) {
    const std::size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    if (end + 1 != colon) {
      return fail(hostport[end + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, end - 1);
    no_open_from = 1;
    no_close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', no_open_from) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', no_close_from) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

base::Result<uint16_t> resolvePort(const std::string& port) {
  if (port.empty()) return uint16_t{0};
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    unsigned long value = 0;
    const auto res = std::from_chars(port.data(), port.data() + port.size(), value);
    if (res.ec != std::errc() || value > 65535)
      return std::unexpected(addressError("address " + port + ": invalid port"));
    return static_cast<uint16_t>(value);
  }
  servent entry{};
  servent* found = nullptr;
  char buf[1024];
  if (getservbyname_r(port.c_str(), "tcp", &entry, buf, sizeof buf, &found) != 0 || found == nullptr) {
    return std::unexpected(addressError("lookup tcp/" + port + ": unknown port"));
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// A literal address as it is; a name through the resolver, its first IPv4
// address preferred.
base::Result<net::ip::address> resolveHost(const std::string& host) {
  boost::system::error_code ec;
  const net::ip::address literal = net::ip::make_address(host, ec);
  if (!ec) return literal;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const std::string why = rc == EAI_NONAME ? "no such host" : lowerFirst(gai_strerror(rc));
    return std::unexpected(addressError("lookup " + host + ": " + why));
  }
  std::optional<net::ip::address> first;
  std::optional<net::ip::address> first_v4;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && !first_v4) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      net::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      first_v4 = net::ip::address_v4(bytes);
      if (!first) first = first_v4;
    } else if (ai->ai_family == AF_INET6 && !first) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      first = net::ip::address_v6(bytes, sin6->sin6_scope_id);
    }
  }
  freeaddrinfo(list);
  if (first_v4) return *first_v4;
  if (first) return *first;
  return std::unexpected(addressError("lookup " + host + ": no such host"));
}

base::Result<ListenAddress> parseListenAddress(std::string_view address) {
  auto parts = splitHostPort(address);
  if (!parts) return std::unexpected(parts.error());
  auto port = resolvePort(parts->second);
  if (!port) return std::unexpected(port.error());
  ListenAddress out;
  out.port = *port;
  if (!parts->first.empty()) {
    auto ip = resolveHost(parts->first);
    if (!ip) return std::unexpected(ip.error());
    out.ip = *ip;
  }
  out.shown = showEndpoint(out.ip, out.port);
  return out;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &limit);  // the old limit still serves
}

// ---------------------------------------------------------------------------
// The server.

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
  bool keep_alive = true;
};

class Server;

// One connection. Every step runs on the connection's executor (a strand
// when several I/O threads run); each pending operation holds the session,
// which ends when none is left.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket) : server_(server), socket_(std::move(socket)) {}

  void Start() {
    net::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->readRequest(); });
  }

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

  Server& server_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;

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
};

// Threads that run blocking handlers. The worker that went idle last is
// woken first, so under a steady load the same few threads keep running
// with warm caches, and a hand-over costs one wake-up of one thread.
class WorkerPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit WorkerPool(std::size_t threads) {
    workers_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        auto worker = std::make_unique<Worker>();
        Worker* w = worker.get();
        workers_.push_back(std::move(worker));
        w->thread = std::thread([this, w] { run(*w); });
      }
    } catch (...) {
      // The threads already started must end before their pool goes.
      Join();
      throw;
    }
  }
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Post(Task task) {
    Worker* wake = nullptr;
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
      if (!idle_.empty()) {
        wake = idle_.back();
        idle_.pop_back();
      }
    }
    if (wake != nullptr) wake->wake.release();
  }

  // Runs what is queued, then ends the threads.
  void Join() {
    std::vector<Worker*> idle;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      idle.swap(idle_);
    }
    for (Worker* w : idle) w->wake.release();
    for (auto& w : workers_) {
      if (w->thread.joinable()) w->thread.join();
    }
  }

 private:
  struct Worker {
    std::binary_semaphore wake{0};
    std::thread thread;
  };

  void run(Worker& self) {
    for (;;) {
      std::unique_lock lock(mu_);
      if (!queue_.empty()) {
        Task task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        continue;
      }
      if (stopping_) return;
      idle_.push_back(&self);
      lock.unlock();
      self.wake.acquire();
    }
  }

  std::mutex mu_;
  std::deque<Task> queue_;
  std::vector<Worker*> idle_;  // most recently idle last
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
};

class Server {
 public:
  Server(Front front, const ServerOptions& options)
      : front_(std::move(front)),
        decorate_(options.decorate_errors),
        io_(static_cast<int>(std::max<std::size_t>(options.io_threads, 1))),
        workers_(std::max<std::size_t>(options.workers, 1)),
        acceptor_(io_),
        backoff_(io_),
        watch_timer_(io_),
        idle_timer_(io_),
        on_idle_(options.on_idle),
        idle_after_(options.idle_after),
        io_threads_(std::max<std::size_t>(options.io_threads, 1)) {}

  [[nodiscard]] base::Status Listen(const ListenAddress& address);
  uint16_t Port() const {
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }
  // Accepts and serves until the listener fails or Stop is called.
  base::Error Serve();
  // Thread-safe.
  void Stop() {
    net::post(io_, [this] { fail(ErrServerClosed()); });
  }

  const Front& front() const { return front_; }
  // Has the client of blocking request `generation` watched once it has
  // run for a while. Most requests end sooner, and a watch costs system
  // calls on every request it is set up for.
  void WatchLater(const std::shared_ptr<Session>& session, uint64_t generation);
  void CountRequest() { requests_.fetch_add(1, std::memory_order_relaxed); }
  WorkerPool& workers() { return workers_; }
  std::stop_token shutdownToken() const { return shutdown_.get_token(); }

  // An answer of the server's own, in the plain-text error form. Called on
  // any thread.
  Response ErrorResponse(int status, std::string_view message) const {
    Response res;
    if (decorate_) decorate_(res);
    WriteError(res, status, message);
    return res;
  }

 private:
  void accept();
  void onAccept(beast::error_code ec, tcp::socket socket);
  void watchIdle();
  void startWatchTimer();
  void onWatchTick();
  void fail(base::Error err) {
    if (!failed_.exchange(true)) error_ = std::move(err);
    io_.stop();
  }

  // Declared so that handlers still queued in `io_` and `workers_` are
  // destroyed while everything they may touch still exists.
  Front front_;
  std::function<void(Response&)> decorate_;
  std::stop_source shutdown_;
  net::io_context io_;
  WorkerPool workers_;
  tcp::acceptor acceptor_;
  net::steady_timer backoff_;
  std::chrono::milliseconds delay_{0};
  std::mutex watch_mu_;
  // Requests registered since the last tick, and in the period before it.
  // The tick timer runs while either holds one.
  std::vector<std::pair<std::weak_ptr<Session>, uint64_t>> watch_new_, watch_due_;
  net::steady_timer watch_timer_;
  net::steady_timer idle_timer_;
  std::function<void()> on_idle_;
  std::chrono::milliseconds idle_after_;
  std::atomic<uint64_t> requests_{0};
  uint64_t requests_seen_ = 0;
  bool busy_since_idle_ = false;
  std::size_t io_threads_;
  std::atomic<bool> failed_{false};
  std::optional<base::Error> error_;
};

base::Status Server::Listen(const ListenAddress& address) {
  const auto fail_at = [&](std::string_view op, const boost::system::error_code& ec) {
    return std::unexpected(
        base::Error(std::error_code(ec.value(), std::system_category()),
                    "listen tcp " + address.shown + ": " + std::string(op) + ": " + lowerFirst(ec.message())));
  };
  boost::system::error_code ec;
  // Opens and binds the acceptor; the step that failed, or nothing.
  const auto open_and_bind = [&](const tcp::endpoint& endpoint, bool dual_stack) -> std::string_view {
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return "socket";
    if (dual_stack) acceptor_.set_option(net::ip::v6_only(false), ec);
    if (ec) return "setsockopt";
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    if (ec) return "setsockopt";
    acceptor_.bind(endpoint, ec);
    if (ec) return "bind";
    return {};
  };
  std::string_view failed;
  if (address.ip) {
    failed = open_and_bind(tcp::endpoint(*address.ip, address.port), false);
  } else {
    // Every interface: one dual-stack socket where IPv6 works, else IPv4.
    failed = open_and_bind(tcp::endpoint(tcp::v6(), address.port), true);
    if (!failed.empty() && (failed != "bind" || ec == boost::system::errc::address_not_available)) {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      failed = open_and_bind(tcp::endpoint(tcp::v4(), address.port), false);
    }
  }
  if (!failed.empty()) return fail_at(failed, ec);
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail_at("listen", ec);
  return base::OK();
}
base::Error Server::Serve() {
  accept();
  if (on_idle_) watchIdle();
  const auto run = [this] {
    // A throwing completion handler loses its own operation, not the server.
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
      }
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < io_threads_; ++i) threads.emplace_back(run);
  run();
  for (std::thread& t : threads) t.join();
  // Handlers still running see their contexts cancelled; wait for them.
  shutdown_.request_stop();
  workers_.Join();
  if (error_) return *error_;
  return base::Internal("http: server stopped");
}

void Server::accept() {
  // With one I/O thread a connection's steps can't overlap, and a strand
  // would only add a queue to every step.
  const net::any_io_executor executor =
      io_threads_ > 1 ? net::any_io_executor(net::make_strand(io_)) : net::any_io_executor(io_.get_executor());
  acceptor_.async_accept(executor,
                         [this](beast::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::onAccept(beast::error_code ec, tcp::socket socket) {
  if (!ec) {
    delay_ = 0ms;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Peers that vanish without a word are found by keep-alive probes.
    socket.set_option(net::socket_base::keep_alive(true), ignored);
    const int seconds = 15;
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    (void)::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    std::make_shared<Session>(*this, std::move(socket))->Start();
    accept();
    return;
  }
  if (ec == net::error::operation_aborted || ec == net::error::bad_descriptor || !acceptor_.is_open()) {
    boost::system::error_code ignored;
    const tcp::endpoint local = acceptor_.local_endpoint(ignored);
    fail(base::Error(std::error_code(ec.value(), std::system_category()),
                     "accept tcp " + showEndpoint(local.address(), local.port()) + ": " + lowerFirst(ec.message())));
    return;
  }
  if (ec == net::error::connection_aborted) {
    accept();
    return;
  }
  // Out of descriptors or memory, or something passing: try again later,
  // waiting longer each time so that a lasting shortage costs no CPU.
  delay_ = delay_ == 0ms ? 5ms : std::min<std::chrono::milliseconds>(delay_ * 2, 1s);
  backoff_.expires_after(delay_);
  backoff_.async_wait([this](beast::error_code) { accept(); });
}

void Server::WatchLater(const std::shared_ptr<Session>& session, uint64_t generation) {
  std::lock_guard lock(watch_mu_);
  const bool ticking = !watch_new_.empty() || !watch_due_.empty();
  watch_new_.emplace_back(session, generation);
  if (!ticking) startWatchTimer();
}

// Called with watch_mu_ held.
void Server::startWatchTimer() {
  watch_timer_.expires_after(kWatchDelay);
  watch_timer_.async_wait([this](beast::error_code ec) {
    if (!ec) onWatchTick();
  });
}

// Requests registered before the previous tick have run at least one
// period: their clients get watched.
void Server::onWatchTick() {
  std::vector<std::pair<std::weak_ptr<Session>, uint64_t>> arming;
  {
    std::lock_guard lock(watch_mu_);
    std::swap(arming, watch_due_);
    std::swap(watch_due_, watch_new_);
    if (!watch_due_.empty()) startWatchTimer();
  }
  for (const auto& [weak, generation] : arming) {
    if (const auto session = weak.lock()) session->WatchIfPending(generation);
  }
}

// Looks once per idle period whether requests came in since the last look;
// the first quiet period after a busy one calls on_idle.
void Server::watchIdle() {
  idle_timer_.expires_after(idle_after_);
  idle_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    const uint64_t seen = requests_.load(std::memory_order_relaxed);
    if (seen != requests_seen_) {
      requests_seen_ = seen;
      busy_since_idle_ = true;
    } else if (busy_since_idle_) {
      busy_since_idle_ = false;
      on_idle_();
    }
    watchIdle();
  });
}

// ---------------------------------------------------------------------------
// Session steps.

void Session::readRequest() {
  parser_.emplace();  // a new parser, with our limits, for every request
  parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  parser_->body_limit(static_cast<std::uint64_t>(kMaxBodyBytes));
  bhttp::async_read_header(socket_, buffer_, *parser_,
                           [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
}

void Session::onHeader(beast::error_code ec) {
  if (ec) return onReadError(ec);
  if (parser_->is_done()) return serveRequest();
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
  server_.workers().Post([self = shared_from_this(), ex, executor = socket_.get_executor()]() mutable {
    try {
      (*ex->handler)(ex->res, ex->req);
    } catch (...) {
      ex->res = self->server_.ErrorResponse(500, "Internal Server Error");
    }
    net::post(executor, [self = std::move(self), ex = std::move(ex)] { self->onAnswer(ex); });
  });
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
  const bool close = !ex.keep_alive || (connection != nullptr && containsFold(*connection, "close"));
  send(std::move(ex.res), Framing{.head = ex.req.method == "HEAD", .version = ex.req.version, .close = close});
}

void Session::answerError(int status, std::string_view message) {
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
  if (bodyless || framing.head) {
    out_.body.clear();
    out_.parts.clear();
  } else if (!inlineSmallFile()) {
    return abort();
  }
  part_ = 0;
  part_sent_ = 0;
  const std::array<net::const_buffer, 2> buffers{net::buffer(head_), net::buffer(out_.body)};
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
      if (part.bytes.empty()) continue;
      net::async_write(socket_, net::buffer(part.bytes),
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
  out_ = Response{};
  head_.clear();
  chunk_.reset();
  if (!close_after_) return readRequest();
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
  if (!linger_) return;  // the session ends here, closing the socket
  linger_timer_.emplace(socket_.get_executor());
  linger_timer_->expires_after(kLingerTime);
  linger_timer_->async_wait([self = shared_from_this()](beast::error_code) {});
}

void Session::abort() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace

const base::Error& ErrServerClosed() {
  static const auto* const kErr = new base::Error(std::error_code(1, serverCategory()), "http: Server closed");
  return *kErr;
}

base::Status ListenAndServe(std::string_view address, Front front, const ServerOptions& options) {
  auto parsed = parseListenAddress(address);
  if (!parsed) return std::unexpected(parsed.error());
  raiseOpenFileLimit();
  auto server = std::make_unique<Server>(std::move(front), options);
  if (auto st = server->Listen(*parsed); !st) return st;
  if (options.on_listening) options.on_listening(server->Port());
  const std::stop_callback on_stop(options.stop, [&server] { server->Stop(); });
  return std::unexpected(server->Serve());
}

}  // namespace quorrel::platform::http
