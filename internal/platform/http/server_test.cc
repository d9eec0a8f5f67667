#include "internal/platform/http/server.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/router.h"
#include "internal/platform/http/testing/certificate.h"
#include "internal/platform/http/tls.h"

namespace quorrel::platform::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// The bound on waits that normally end much sooner. Blocking handlers use it too, so a test that
// fails before releasing them still gets through the server's destructor, which waits for every
// handler to return.
constexpr auto kPatience = 10s;

// Blocks until the request's context ends, or kPatience has passed.
void waitUntilDone(const Request& req) {
  // Nobody else can reach this mutex or notify this condition variable, and the predicate is
  // constantly false, so only the token's stop request or the time-out ends the wait. It takes
  // condition_variable_any because std::condition_variable has no wait that accepts a stop token.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_for(lock, req.ctx.token(), kPatience, [] { return false; });
}

// Runs ListenAndServe on 127.0.0.1 with a free port on a thread of its own,
// and stops it when destroyed.
class TestServer {
 public:
  TestServer(const Router& router, ServerOptions options = {})
      : TestServer(
            [&router](Response& res, const Request& req) {
              res.headers.Set("X-Front", "yes");
              return router.Match(req);
            },
            std::move(options)) {}
  TestServer(Front front, ServerOptions options) {
    auto ready = std::make_shared<std::promise<uint16_t>>();
    std::future<uint16_t> port = ready->get_future();
    options.on_listening = [ready](uint16_t p) { ready->set_value(p); };
    options.stop = stop_.get_token();
    if (options.headers.items().empty()) options.headers.Set("X-Every", "yes");
    thread_ = std::thread([this, ready, front = std::move(front), options] {
      result_ = ListenAndServe("127.0.0.1:0", front, options);
      if (!result_.has_value() && !base::Is(result_.error(), ErrServerClosed())) {
        ready->set_value(0);
      }
      done_.set_value();
    });
    port_ = port.get();
  }
  ~TestServer() {
    stop_.request_stop();
    thread_.join();
    EXPECT_FALSE(result_.has_value());
    if (!result_.has_value()) {
      EXPECT_EQ(result_.error().text(), "http: Server closed");
    }
  }

  uint16_t port() const { return port_; }
  // Whether ListenAndServe has returned within `timeout`.
  bool Returned(std::chrono::milliseconds timeout) {
    return returned_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  // Must stay above `returned_`, whose initializer takes the future from it. The thread starts in
  // the constructor's body, when all the members below are initialized too.
  std::promise<void> done_;
  std::future<void> returned_ = done_.get_future();
  std::stop_source stop_;
  std::thread thread_;
  base::Status result_;
  uint16_t port_ = 0;
};

// A connection to the test server. Every wait is bounded.
class Client {
 public:
  // Connects synchronously and throws when refused.
  explicit Client(uint16_t port) { socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port)); }

  // Write errors are dropped on purpose: a server that refuses an oversized request may close
  // while bytes are still being sent. Whatever went wrong shows in the read that follows.
  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    net::write(socket_, net::buffer(bytes.data(), bytes.size()), ec);
  }

  // Reads one response; `head` when it answers a HEAD request.
  bhttp::response<bhttp::string_body> Read(bool head = false) {
    // A fresh parser for each answer, while `buffer_` persists: a read may take in the start of
    // the next pipelined answer, and the next call has to find those bytes.
    bhttp::response_parser<bhttp::string_body> parser;
    // An answer to HEAD announces a length but carries no body. Without the skip the parser would
    // take the next answer's bytes for that body, or wait for bytes that never come.
    parser.skip(head);
    parser.body_limit(boost::none);
    bhttp::async_read(socket_, buffer_, parser, [this](beast::error_code ec, std::size_t) { last_ = ec; });
    wait();
    EXPECT_FALSE(last_) << last_.message();
    return parser.release();
  }

  // Whether the server ends the connection with nothing more sent.
  bool ClosedByServer() {
    // Reads from the socket itself, so bytes already held in `buffer_` go unnoticed. If a byte
    // does arrive, `last_` is clear and the result is false. A reset counts as closing, since TCP
    // may send one when a socket is closed with input still unread.
    char byte = 0;
    socket_.async_read_some(net::buffer(&byte, 1), [this](beast::error_code ec, std::size_t) { last_ = ec; });
    wait();
    return last_ == net::error::eof || last_ == net::error::connection_reset;
  }

  // For answers expected to break off: gives back the error that Read would report as a test
  // failure, or a clear code if the answer was complete after all.
  beast::error_code ReadFailure() {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    bhttp::async_read(socket_, buffer_, parser, [this](beast::error_code ec, std::size_t) { last_ = ec; });
    wait();
    return last_;
  }

  void Close() { socket_.close(); }

 private:
  void wait() {
    // An io_context that has run out of work stays stopped, and `run_for` would return at once on
    // the second read without this restart.
    io_.restart();
    io_.run_for(kPatience);
    // Not stopped means that the operation is still pending. It is cancelled and its handler run
    // to the end here, because it refers to a parser or byte on the caller's stack that is gone
    // once the caller returns.
    if (!io_.stopped()) {
      ADD_FAILURE() << "no answer in time";
      socket_.cancel();
      io_.run();
    }
  }

  // Declared before the socket, which is built on it and has to be destroyed first.
  net::io_context io_;
  tcp::socket socket_{io_};
  beast::flat_buffer buffer_;
  beast::error_code last_;
};

// Keeps an absent field (nullopt) apart from one that is present but empty.
std::optional<std::string> header(const bhttp::response<bhttp::string_body>& res, std::string_view name) {
  const auto it = res.find(name);
  if (it == res.end()) return std::nullopt;
  return std::string(it->value());
}

TEST(ServerTest, PipelinedRequestsAnsweredInOrder) {
  // Five requests go out in one write, and the first is the slowest. Were answers sent as soon as
  // they were ready, "fast" would overtake "slow" and the reads below would see the wrong bodies.
  Router router;
  router.Handle(
      "/slow",
      [](Response& res, const Request& req) {
        std::this_thread::sleep_for(50ms);
        // The body tells whether the context ended during the sleep, while the bytes of the
        // following requests were already waiting on the connection.
        res.body = req.ctx.Done() ? "cancelled" : "slow";
      },
      Execution::kBlocking);
  router.Handle("/fast", [](Response& res, const Request&) { res.body = "fast"; });
  router.Handle("/none", [](Response& res, const Request&) {
    res.headers.Set("Content-Type", "application/json");
    WriteNoContent(res);
  });
  router.Handle("/echo/", [](Response& res, const Request& req) {
    res.body = req.method + " " + req.path + " " + req.raw_query + " " + req.body;
  });
  TestServer server(router, ServerOptions{.io_threads = 2});
  Client client(server.port());
  client.Send(
      "GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"
      "HEAD /fast HTTP/1.1\r\nHost: t\r\n\r\n"
      "POST /echo/a%20b?x=1 HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"
      "DELETE /none HTTP/1.1\r\nHost: t\r\n\r\n"
      "GET http://t/fast HTTP/1.1\r\nHost: t\r\n\r\n");

  const auto slow = client.Read();
  EXPECT_EQ(slow.result_int(), 200u);
  EXPECT_EQ(slow.body(), "slow");  // the pipelined requests are no sign of a client gone
  EXPECT_TRUE(slow.keep_alive());
  ASSERT_NE(header(slow, "X-Front"), std::nullopt);
  EXPECT_NE(header(slow, "Date"), std::nullopt);

  const auto head = client.Read(/*head=*/true);
  // Four is the length of "fast", the body the handler set, though none of it is sent.
  EXPECT_EQ(header(head, "Content-Length"), "4");
  EXPECT_EQ(head.body(), "");

  const auto echo = client.Read();
  // The path reaches the handler decoded, with "a%20b" as "a b", whereas the query stays raw and
  // comes without its question mark.
  EXPECT_EQ(echo.body(), "POST /echo/a b x=1 hello");

  const auto none = client.Read();
  EXPECT_EQ(none.result_int(), 204u);
  // A 204 carries no length, yet the Content-Type that the handler set before WriteNoContent
  // survives.
  EXPECT_EQ(header(none, "Content-Length"), std::nullopt);
  EXPECT_EQ(header(none, "Content-Type"), "application/json");

  const auto absolute = client.Read();
  EXPECT_EQ(absolute.body(), "fast");
  EXPECT_EQ(header(absolute, "Content-Length"), "4");
}

// Connections go to the I/O loops in turn, and every step of one, also after
// a blocking handler, runs on its loop's thread.
TEST(ServerTest, EachConnectionStaysOnTheThreadOfItsLoop) {
  const auto thread_name = [] {
    std::ostringstream out;
    out << std::this_thread::get_id();
    return out.str();
  };
  Router router;
  router.Handle("/thread", [&](Response& res, const Request&) { res.body = thread_name(); });
  router.Handle("/blocking", [&](Response& res, const Request&) { res.body = thread_name(); }, Execution::kBlocking);
  constexpr std::size_t kLoops = 4;
  TestServer server(router, ServerOptions{.io_threads = kLoops, .workers = 2});
  std::vector<std::unique_ptr<Client>> clients;
  for (std::size_t i = 0; i < 2 * kLoops; ++i) clients.push_back(std::make_unique<Client>(server.port()));
  std::set<std::string> loops;
  std::set<std::string> workers;
  for (auto& client : clients) {
    client->Send(
        "GET /thread HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /blocking HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /thread HTTP/1.1\r\nHost: t\r\n\r\n");
    const std::string first = client->Read().body();
    workers.insert(client->Read().body());
    EXPECT_EQ(client->Read().body(), first);
    loops.insert(first);
  }
  EXPECT_EQ(loops.size(), kLoops);
  for (const std::string& w : workers) EXPECT_EQ(loops.count(w), 0u) << "a blocking handler ran on an I/O loop";
}

TEST(ServerTest, HTTP10ClosesUnlessKeepAliveAsked) {
  Router router;
  router.Handle("/fast", [](Response& res, const Request&) { res.body = "fast"; });
  TestServer server(router);
  struct Case {
    std::string_view request;
    bool keep_alive;
  };
  // Covers both defaults: HTTP/1.0 closes unless asked to stay, and HTTP/1.1 stays open unless
  // asked to close.
  const Case cases[] = {
      {"GET /fast HTTP/1.0\r\n\r\n", false},
      {"GET /fast HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      {"GET /fast HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    Client client(server.port());
    client.Send(c.request);
    const auto res = client.Read();
    EXPECT_EQ(res.body(), "fast");
    EXPECT_EQ(res.keep_alive(), c.keep_alive);
    if (!c.keep_alive) {
      EXPECT_TRUE(client.ClosedByServer());
      continue;
    }
    // The header alone is only a promise; a second exchange on the same connection shows that it
    // was kept.
    client.Send(c.request);
    EXPECT_EQ(client.Read().body(), "fast");
  }
}

TEST(ServerTest, RefusesUnreadableRequestsAndKeepsServing) {
  Router router;
  router.Handle("/fast", [](Response& res, const Request&) { res.body = "fast"; });
  TestServer server(router);
  struct Case {
    std::string name;
    std::string request;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"garbage", "HELLO THERE\r\n\r\n", 400, "400 Bad Request\n"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request\n"},
      {"relative target", "GET fast HTTP/1.1\r\nHost: t\r\n\r\n", 400, "400 Bad Request\n"},
      {"header over 1 MiB", "GET /fast HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       431, "431 Request Header Fields Too Large\n"},
      {"body over 64 MiB",
       "POST /fast HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n", 413,
       "request body too large\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    client.Send(c.request);
    const auto res = client.Read();
    EXPECT_EQ(res.result_int(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(header(res, "Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(header(res, "X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(header(res, "X-Every"), "yes");
    EXPECT_EQ(header(res, "X-Front"), std::nullopt);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.ClosedByServer());
  }
  Client after(server.port());
  after.Send("POST /fast HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(after.Read().body(), "fast");
  // One field may take most of the head.
  after.Send("GET /fast HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(kMaxHeaderBytes / 2, 'a') + "\r\n\r\n");
  EXPECT_EQ(after.Read().body(), "fast");
}

TEST(ServerTest, CallsOnIdleOnceAfterEachBusySpell) {
  Router router;
  router.Handle("/", [](Response& res, const Request&) { WriteNoContent(res); });
  std::atomic<int> idle_calls{0};
  ServerOptions options;
  // Short enough that each 300 ms sleep in this test spans about six idle periods, which leaves
  // room for a wrong extra call to show up.
  options.idle_after = 50ms;
  options.on_idle = [&idle_calls] { idle_calls.fetch_add(1); };
  TestServer server(router, options);
  // Quiet from the start: nothing to tidy up after.
  std::this_thread::sleep_for(300ms);
  // The request count still equals the last one seen, zero, and no busy period has been noted, so
  // the quiet ticks pass without a call.
  EXPECT_EQ(idle_calls.load(), 0);
  // Three requests in quick succession make one spell. Even if a tick falls between them, the next
  // tick sees a new count and stays busy; the call comes at the first tick that finds the count
  // unchanged.
  const auto spell = [&] {
    Client client(server.port());
    for (int i = 0; i < 3; ++i) {
      client.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
      EXPECT_EQ(client.Read().result_int(), 204);
    }
  };
  // Polls until the count is reached or patience runs out, then demands the exact number, so that
  // both a missing call and a surplus one fail.
  const auto waitFor = [&](int calls) {
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         idle_calls.load() < calls && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(300ms);  // and no second call for the same spell
    EXPECT_EQ(idle_calls.load(), calls);
  };
  spell();
  waitFor(1);
  spell();
  waitFor(2);
}

TEST(ServerTest, InlineHandlersAnswerWhileWorkersAreBusy) {
  // Counts the handlers that have started, which proves that both workers are taken; having sent
  // the requests would not.
  std::atomic<int> entered = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router router;
  router.Handle(
      "/block",
      [&](Response& res, const Request&) {
        ++entered;
        // Both handlers wait on the same shared future, so one `set_value` frees them together.
        released.wait_for(kPatience);
        res.body = "done";
      },
      Execution::kBlocking);
  router.Handle("/health", [](Response& res, const Request&) { res.body = "ok"; });
  TestServer server(router, ServerOptions{.workers = 2});
  Client first(server.port());
  Client second(server.port());
  first.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  second.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n");
  // The health request must not go out earlier: with a worker still free, its answer would prove
  // nothing.
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       entered < 2 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(entered, 2);

  Client health(server.port());
  health.Send("GET /health HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(health.Read().body(), "ok");

  release.set_value();
  EXPECT_EQ(first.Read().body(), "done");
  EXPECT_EQ(second.Read().body(), "done");
}

// Requests of methods that may write run on the workers not kept for reads;
// the others wait their turn while reads go past them.
TEST(ServerTest, ReadsAnswerWhileWritesHoldTheirWorkers) {
  // With three workers and one kept for reads, at most 3 - 1 = 2 writes run at once. Of the five
  // PUTs sent, two enter the handler and three wait their turn, while the GETs still find the
  // third worker.
  std::mutex mu;
  int writing = 0;
  int most_writing = 0;
  std::atomic<int> writes_done = 0;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router router;
  router.Handle(
      "/item",
      [&](Response& res, const Request& req) {
        if (req.method == "PUT") {
          {
            std::lock_guard lock(mu);
            // Keeps the highest number of writes ever inside at once, so an excess is caught even
            // if it occurs only after the release.
            most_writing = std::max(most_writing, ++writing);
          }
          released.wait_for(kPatience);
          {
            std::lock_guard lock(mu);
            --writing;
          }
          ++writes_done;
        }
        res.body = req.method;
      },
      Execution::kBlocking);
  TestServer server(router, ServerOptions{.workers = 3, .workers_reserved_for_reads = 1});
  constexpr int kWrites = 5;
  std::vector<std::unique_ptr<Client>> writers;
  for (int i = 0; i < kWrites; ++i) {
    writers.push_back(std::make_unique<Client>(server.port()));
    writers.back()->Send("PUT /item HTTP/1.1\r\nHost: t\r\nContent-Length: 0\r\n\r\n");
  }
  // The lock is scoped to the loop body and so is released before the sleep in the loop header;
  // otherwise the handlers could hardly get in to raise `writing`.
  for (const auto deadline = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    std::lock_guard lock(mu);
    if (writing == 2) break;
  }
  std::this_thread::sleep_for(50ms);  // time for a third write to start, were it allowed

  for (int i = 0; i < 3; ++i) {
    Client reader(server.port());
    reader.Send("GET /item HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(reader.Read().body(), "GET");
  }
  // No write has finished, so the reads were served past them, not after them.
  EXPECT_EQ(writes_done, 0);

  // The shared future stays ready from here on, so the three waiting writes go straight through
  // once they get a worker.
  release.set_value();
  for (auto& w : writers) EXPECT_EQ(w->Read().body(), "PUT");
  EXPECT_EQ(most_writing, 2);
}

// A temporary file of `size` bytes, byte i being 'a' + i % 26.
std::shared_ptr<const int> makeFile(std::size_t size, std::string& content) {
  char name[] = "/tmp/quorrel_http_test_XXXXXX";
  const int fd = ::mkstemp(name);
  // The file loses its name right after it is opened and lives on through the descriptor alone, so
  // nothing stays behind in /tmp, even when the test fails.
  if (fd < 0) return nullptr;
  ::unlink(name);
  content.clear();
  for (std::size_t i = 0; i < size; ++i) content.push_back(static_cast<char>('a' + i % 26));
  // A short write counts as failure too: the file has to match `content` byte for byte.
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    ::close(fd);
    return nullptr;
  }
  // The deleter closes the descriptor when the last holder lets go, so an answer still being sent
  // can keep the file open by keeping its region.
  return std::shared_ptr<const int>(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}

// Parts of three kinds: bytes of the answer's own, bytes shared with
// others, and file regions.
TEST(ServerTest, SendsBodyPartsFromFiles) {
  std::string content;
  const std::shared_ptr<const int> fd = makeFile(200'000, content);
  ASSERT_NE(fd, nullptr);
  const auto shared = std::make_shared<const std::string>(100'000, 's');
  // With a length of 150,000 the body is 1 + 150,000 + 100,000 + 1 = 250,002 bytes. The offset of
  // 10 makes the region start at 'k', so a server that ignored the offset would send different
  // bytes.
  const auto parts = [&](uint64_t length) {
    return std::vector<BodyPart>{BodyPart{.bytes = "<"},
                                 BodyPart{.file = FileRegion{.fd = fd, .offset = 10, .length = length}},
                                 BodyPart{.shared = shared}, BodyPart{.bytes = ">"}};
  };
  Router router;
  router.Handle("/file", [&](Response& res, const Request&) { res.parts = parts(150'000); });
  router.Handle("/shared", [&](Response& res, const Request&) { res.parts = {BodyPart{.shared = shared}}; });
  // Claims more than the file holds, as when it shrinks while being sent.
  router.Handle("/shrunk", [&](Response& res, const Request&) { res.parts = parts(content.size()); });
  TestServer server(router);

  const std::string want = "<" + content.substr(10, 150'000) + *shared + ">";
  Client client(server.port());
  // The HEAD follows at once, so its answer is readable only if the first one ended exactly where
  // its length said.
  client.Send("GET /file HTTP/1.1\r\nHost: t\r\n\r\nHEAD /file HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto get = client.Read();
  EXPECT_EQ(header(get, "Content-Length"), std::to_string(want.size()));
  // Compared as a bool, so that a mismatch doesn't print both bodies of a quarter of a megabyte.
  EXPECT_TRUE(get.body() == want);
  const auto head = client.Read(/*head=*/true);
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(want.size()));

  Client shrunk(server.port());
  shrunk.Send("GET /shrunk HTTP/1.1\r\nHost: t\r\n\r\n");
  // The region asks for 200,000 bytes from offset 10, where only 199,990 are left. The length has
  // already been announced by then, so ending the connection is what tells the client that the
  // body is cut short.
  EXPECT_EQ(shrunk.ReadFailure(), bhttp::error::partial_message);

  // The broken answer cost only its own connection; this older one and the shared descriptor still
  // serve.
  client.Send("GET /file HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(client.Read().body() == want);
  client.Send("GET /shared HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto alone = client.Read();
  EXPECT_EQ(header(alone, "Content-Length"), std::to_string(shared->size()));
  EXPECT_TRUE(alone.body() == *shared);
}

TEST(ServerTest, ListenErrorsReadLikeNetworkErrors) {
  net::io_context io;
  // This acceptor already listens on its port. On Linux that makes a second bind fail even though
  // the server sets SO_REUSEADDR.
  tcp::acceptor taken(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  const std::string port = std::to_string(taken.local_endpoint().port());
  struct Case {
    std::string address, want;
  };
  // Only the first case gets as far as a socket; the others are turned down while the address is
  // parsed, which is why their text has no address after "listen tcp". The port 70000 exceeds the
  // 16-bit maximum of 65535.
  const Case cases[] = {
      {"127.0.0.1:" + port, "listen tcp 127.0.0.1:" + port + ": bind: address already in use"},
      {"foo", "listen tcp: address foo: missing port in address"},
      {"1:2:3", "listen tcp: address 1:2:3: too many colons in address"},
      {"[::1:80", "listen tcp: address [::1:80: missing ']' in address"},
      {"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
  };
  // Should a case open a listener after all, the stop makes it return.
  std::stop_source stopped;
  // A server that did start would then return "http: Server closed", so the comparison below fails
  // where the test would otherwise hang.
  stopped.request_stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const base::Status got = ListenAndServe(
        c.address, [](Response&, const Request&) { return Route{}; }, ServerOptions{.stop = stopped.get_token()});
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text(), c.want);
  }
}

// Keeps what it is told.
class RecordingObserver final : public RequestObserver {
 public:
  // Holds strings of its own, so an entry stays valid after the record given to OnRequestEnd is
  // gone.
  struct Seen {
    std::string method, target, pattern, remote;
    int status = 0;
    uint64_t request_bytes = 0, response_bytes = 0;
  };
  void OnRequestStart() noexcept override { starts_.fetch_add(1); }
  void OnRequestEnd(const RequestRecord& r) noexcept override {
    // The callbacks run on the server's threads while the test thread waits, hence the lock around
    // `seen_`; the start count is a separate atomic.
    std::lock_guard lock(mu_);
    seen_.push_back({std::string(r.method), std::string(r.target), std::string(r.pattern), std::string(r.remote),
                     r.status, r.request_bytes, r.response_bytes});
    cv_.notify_all();
  }
  // Waits until `n` requests have ended; what was seen.
  std::vector<Seen> WaitFor(std::size_t n) {
    // Returns a copy taken under the lock. It may hold more than `n` entries, or fewer after a
    // time-out, so the caller checks the exact size.
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kPatience, [&] { return seen_.size() >= n; }));
    return seen_;
  }
  int starts() const { return starts_.load(); }

 private:
  std::atomic<int> starts_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

TEST(ServerTest, ObserversSeeEveryRequestEndOnce) {
  std::promise<void> entered;
  Router router;
  router.Handle("/fast", [](Response& res, const Request&) { res.body = "hello"; });
  router.Handle(
      "/items/",
      [&](Response&, const Request& req) {
        // A promise can be set only once, which suits a route that is requested a single time.
        entered.set_value();
        waitUntilDone(req);
      },
      Execution::kBlocking);
  RecordingObserver observer;
  TestServer server(router, ServerOptions{.observers = {&observer}});

  Client client(server.port());
  client.Send("POST /fast?token=x HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(client.Read().body(), "hello");
  client.Send("HEAD /nowhere HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(client.Read(true).result_int(), 404);
  client.Send("GET /items/7 HTTP/1.1\r\nHost: t\r\n\r\n");
  // Waits until the handler runs before closing, so that the client leaves in the middle of a
  // request already under way.
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
  client.Close();  // gone before its answer
  Client bad(server.port());
  // The line without a colon makes the head unreadable, so this request is refused before it
  // reaches a route.
  bad.Send("GET / HTTP/1.1\r\nHost: t\r\nBad Header\r\n\r\n");
  EXPECT_EQ(bad.Read().result_int(), 400);

  // Four ends are due: the POST, the HEAD, the abandoned GET and the refused request. The first
  // two were answered one after the other on one connection, so their places are fixed.
  const std::vector<RecordingObserver::Seen> seen = observer.WaitFor(4);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(observer.starts(), 4);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/fast?token=x");
  EXPECT_EQ(seen[0].pattern, "/fast");
  EXPECT_EQ(seen[0].status, 200);
  // Both counts cover bodies only: 3 for "abc" and 5 for "hello", without the heads.
  EXPECT_EQ(seen[0].request_bytes, 3u);
  EXPECT_EQ(seen[0].response_bytes, 5u);
  EXPECT_TRUE(seen[0].remote.starts_with("127.0.0.1:")) << seen[0].remote;
  EXPECT_EQ(seen[1].method, "HEAD");
  // No route matched, so there is no pattern to report, though the request still ends with a 404.
  EXPECT_EQ(seen[1].pattern, "");
  EXPECT_EQ(seen[1].status, 404);
  EXPECT_EQ(seen[1].response_bytes, 0u);
  // The refused request and the one whose client left end in either order.
  const bool gone_first = seen[2].pattern == "/items/";
  const RecordingObserver::Seen& gone = seen[gone_first ? 2 : 3];
  const RecordingObserver::Seen& refused = seen[gone_first ? 3 : 2];
  EXPECT_EQ(gone.pattern, "/items/");
  // Zero stands for a request that ended without an answer.
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.method, "");
}

TEST(ServerTest, DrainFinishesRequestsInFlightAndClosesIdleConnections) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Router router;
  router.Handle("/fast", [](Response& res, const Request&) { res.body = "fast"; });
  router.Handle(
      "/slow",
      [&](Response& res, const Request&) {
        entered.set_value();
        released.wait_for(kPatience);
        res.body = "slow";
      },
      Execution::kBlocking);
  std::stop_source drain;
  // Only the drain token is given here; the stop token stays with TestServer, and its destructor
  // uses it once the drain is over.
  TestServer server(router, ServerOptions{.drain = drain.get_token()});

  // This connection has one answered request behind it and waits for the next, which is the state
  // a drain closes right away.
  Client idle(server.port());
  idle.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.Read().body(), "fast");
  Client busy(server.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // The slow request must be inside its handler when the drain starts, or it wouldn't count as in
  // flight.
  ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);

  drain.request_stop();
  EXPECT_TRUE(idle.ClosedByServer());
  // No longer accepting.
  const auto refused_deadline = std::chrono::steady_clock::now() + kPatience;
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < refused_deadline) {
    // Each probe takes a new socket. Only an explicit refusal counts as proof that the listener is
    // gone; any other outcome leads to another try until the deadline.
    net::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    probe.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()), ec);
    refused = ec == net::error::connection_refused;
    if (!refused) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(refused);
  // The busy connection is still open, and it alone keeps ListenAndServe from returning.
  EXPECT_FALSE(server.Returned(100ms));

  release.set_value();
  const auto res = busy.Read();
  EXPECT_EQ(res.body(), "slow");
  EXPECT_EQ(header(res, "Connection"), "close");
  EXPECT_TRUE(busy.ClosedByServer());
  // Ends by the drain alone, as no stop has been requested yet.
  EXPECT_TRUE(server.Returned(kPatience));
}

// What one connection got back: the status of each answer in order, and
// whether the server closed it.
struct Outcome {
  // Stays empty when the connection ends, or falls silent, before a complete answer.
  std::vector<unsigned> statuses;
  bool closed = false;
};

// Sends `bytes` on a new connection (all at once, or with `pause` before the
// last `tail` bytes), then reads answers until the server closes the
// connection or sends nothing for `quiet`.
Outcome exchangeRaw(uint16_t port, std::string_view bytes, std::chrono::milliseconds quiet,
                    std::chrono::milliseconds pause = 0ms, std::size_t tail = 0) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  boost::system::error_code ec;
  // Write errors are ignored, as the reads below overwrite `ec` and decide the outcome. `tail`
  // must not exceed the size of `bytes`, or the subtraction wraps around.
  net::write(socket, net::buffer(bytes.data(), bytes.size() - tail), ec);
  if (pause > 0ms) std::this_thread::sleep_for(pause);
  if (tail > 0) net::write(socket, net::buffer(bytes.data() + bytes.size() - tail, tail), ec);
  Outcome out;
  beast::flat_buffer buffer;
  for (;;) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // Tells a finished read from one still pending after `quiet`, since `run_for` returns in both
    // cases.
    bool done = false;
    bhttp::async_read(socket, buffer, parser, [&](beast::error_code read_ec, std::size_t) {
      ec = read_ec;
      done = true;
    });
    io.restart();
    io.run_for(quiet);
    if (!done) {
      // The pending read refers to the parser and the flags on this stack, so it is cancelled and
      // its handler run before returning. `closed` stays false: silence means that the connection
      // is still open.
      socket.cancel();
      io.run();
      return out;
    }
    if (ec) {
      // A connection that breaks off inside an answer gives another error and doesn't count as
      // closed here.
      out.closed = ec == bhttp::error::end_of_stream || ec == net::error::eof || ec == net::error::connection_reset;
      return out;
    }
    out.statuses.push_back(parser.get().result_int());
  }
}

// Adds neither a Transfer-Encoding nor chunk sizes of its own: the caller writes out both, right
// or wrong. Each entry in `fields` has to end with its own CRLF, since the next one here ends the
// head.
std::string chunked(std::string_view target, std::string_view fields, std::string_view body) {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

TEST(ServerTest, FramingBoundsAndTimeOutsOfEachRequest) {
  Router router;
  router.Handle("/echo", [](Response& res, const Request& req) {
    const std::string* trailer = req.headers.Get("X-Trailer");
    res.body = std::to_string(req.body.size()) + (trailer != nullptr ? " " + *trailer : "");
  });
  ServerOptions options{.max_header_bytes = 8 * 1024, .max_header_fields = 10, .max_body_bytes = 64 * 1024};
  options.timeouts = {.head = 300ms, .body = 300ms, .write = 300ms, .budget_wait = 300ms};
  TestServer server(router, options);
  const std::string ok = "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi";
  const std::string te = "Transfer-Encoding: ";
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<unsigned> statuses;
    bool closed;
    std::size_t late = 0;  // bytes sent only after twice the time-outs
  };
  const auto fields = [](int n) {
    std::string f;
    for (int i = 0; i < n; ++i) f += "a:\r\n";
    return f;
  };
  const std::vector<Case> cases = {
      {"two requests in a row", ok + ok, {200, 200}, false},
      {"chunked with a trailer", chunked("/echo", te + "chunked\r\n", "2\r\nhi\r\n0\r\nX-Trailer: x\r\n\r\n") + ok,
       {200, 200}, false},
      // What follows a body whose coding doesn't end in chunked could be
      // read as a request of its own: the DELETE must never run.
      {"chunked then identity", chunked("/echo", te + "chunked, identity\r\n", "DELETE /echo HTTP/1.1\r\n\r\n"), {400},
       true},
      {"chunked in two fields then another", chunked("/echo", te + "chunked\r\n" + te + "gzip\r\n", "0\r\n\r\n"),
       {400}, true},
      {"gzip with a length", chunked("/echo", te + "gzip\r\nContent-Length: 2\r\n", "hi"), {400}, true},
      {"chunked with a length", chunked("/echo", te + "chunked\r\nContent-Length: 2\r\n", "0\r\n\r\n"), {400}, true},
      {"a length with chunked", chunked("/echo", "Content-Length: 2\r\n" + te + "chunked\r\n", "0\r\n\r\n"), {400},
       true},
      {"chunked twice", chunked("/echo", te + "chunked, chunked\r\n", "0\r\n\r\n"), {400}, true},
      {"chunked in HTTP/1.0", "POST /echo HTTP/1.0\r\n" + te + "chunked\r\n\r\n0\r\n\r\n", {400}, true},
      {"endless chunk-size line", chunked("/echo", te + "chunked\r\n", "1;" + std::string(9000, 'a')), {400}, true},
      {"endless trailer", chunked("/echo", te + "chunked\r\n", "0\r\nX-T: " + std::string(9000, 'a')), {400}, true},
      {"ten fields", "GET /echo HTTP/1.1\r\nHost: t\r\n" + fields(9) + "\r\n", {200}, false},
      {"eleven fields", "GET /echo HTTP/1.1\r\nHost: t\r\n" + fields(10) + "\r\n", {431}, true},
      // A folded line is read as its own field by some readers, unfolded by
      // others: the framing would differ, and the DELETE run.
      {"folded Transfer-Encoding", chunked("/echo", te + "\r\n chunked\r\n", "0\r\n\r\nDELETE /echo HTTP/1.1\r\nHost: t\r\n\r\n"),
       {400}, true},
      {"folded Content-Length", chunked("/echo", "Content-Length:\r\n\t2\r\n", "hiDELETE /echo HTTP/1.1\r\nHost: t\r\n\r\n"),
       {400}, true},
      {"folded first field", "GET /echo HTTP/1.1\r\n Host: t\r\n\r\n", {400}, true},
      {"chunked with a parameter", chunked("/echo", te + "chunked;x=1\r\n", "0\r\n\r\n"), {400}, true},
      {"no Host", "GET /echo HTTP/1.1\r\n\r\n", {400}, true},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n", {400}, true},
      {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {200}, false},
      {"an empty line before a request", ok + "\r\n" + ok, {200, 200}, false},
      {"two empty lines before a request", ok + "\r\n\r\n" + ok, {200, 400}, true},
      {"eleven trailer fields", chunked("/echo", te + "chunked\r\n", "0\r\n" + fields(11) + "\r\n"), {431}, true},
      {"chunked body over the limit", chunked("/echo", te + "chunked\r\n", "10001\r\n"), {413}, true},
      {"head that stops", "GET /echo HTTP/1.1\r\nHost: t\r\n", {408}, true},
      {"body that stops", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhi", {408}, true},
      {"chunked body that stops", chunked("/echo", te + "chunked\r\n", "5\r\nhi"), {408}, true},
      // A connection that has sent nothing of its request has no time-out.
      {"silent before its request", ok, {200}, false, ok.size()},
      {"head sent past its time-out", ok, {408}, true, 10},
      {"body sent past its time-out", ok, {408}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = exchangeRaw(server.port(), c.bytes, 1s, c.late > 0 ? 600ms : 0ms, c.late);
    EXPECT_EQ(got.statuses, c.statuses);
    EXPECT_EQ(got.closed, c.closed);
  }
  // A trailer never stands in for a header field.
  Client client(server.port());
  client.Send(chunked("/echo", te + "chunked\r\n", "2\r\nhi\r\n0\r\nX-Trailer: x\r\n\r\n"));
  EXPECT_EQ(client.Read().body(), "2");
}


// Request heads that announce large bodies and send none take nothing from
// the body budget; a request that finds no room waits a bounded time.
TEST(ServerTest, BodyBudgetIsTakenAsBodiesArriveAndItsWaitIsBounded) {
  Router router;
  router.Handle("/echo", [](Response& res, const Request& req) { res.body = std::to_string(req.body.size()); });
  // The four silent heads announce 240,000 bytes, far above the 65,536 of the budget. Had they
  // reserved anything like that, the small request after them would find no room and get a 503.
  ServerOptions options{.body_budget = 64 * 1024};
  options.timeouts.budget_wait = 300ms;
  TestServer server(router, options);
  const auto head = [](std::size_t length) {
    return "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  std::vector<std::unique_ptr<Client>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<Client>(server.port()));
    silent.back()->Send(head(60'000));
  }
  Client small(server.port());
  small.Send(head(2) + "hi");
  EXPECT_EQ(small.Read().body(), "2");

  // A holds most of the budget with half its body; B finds too little room
  // left and is refused once its wait is over; A then completes.
  Client a(server.port());
  a.Send(head(60'000) + std::string(50'000, 'a'));
  // Gives A's bytes time to be taken in first; if B came earlier, B could get the room and A would
  // be the one to wait.
  std::this_thread::sleep_for(100ms);
  Client b(server.port());
  // A's 50,000 bytes leave 15,536 free, too few for these 30,000, and A gives nothing back while
  // its body is incomplete.
  b.Send(head(30'000) + std::string(30'000, 'b'));
  const auto refused = b.Read();
  EXPECT_EQ(refused.result_int(), 503u);
  EXPECT_EQ(header(refused, "Retry-After"), "1");
  EXPECT_FALSE(refused.keep_alive());
  // A needs 60,000 bytes in total, which fits the budget once B has gone. Its own pause is
  // harmless, because the body time-out keeps its default of a minute.
  a.Send(std::string(10'000, 'a'));
  EXPECT_EQ(a.Read().body(), "60000");
}

// A front that refuses /guarded without "Authorization: ok" and marks
// /open as a route whose handler ignores bodies.
Front guardFront(const Router& router) {
  return [&router](Response& res, const Request& req) {
    Route route = router.Match(req);
    if (route.pattern == "/open") route.ignores_body = true;
    if (route.pattern != "/guarded") return route;
    const std::string* credential = req.headers.Get("Authorization");
    if (credential != nullptr && *credential == "ok") return route;
    WriteError(res, 401, "missing bearer token");
    return Route{.pattern = route.pattern};
  };
}

// Requests refused from their head take nothing of the body budget: large
// anonymous bodies, chunked or announced, are never read, and bodies a
// handler ignores are dropped as they arrive.
TEST(ServerTest, RequestsRefusedAtTheirHeadTakeNoBodyBudget) {
  Router router;
  const HandlerFunc echo = [](Response& res, const Request& req) { res.body = std::to_string(req.body.size()); };
  router.Handle("/guarded", echo, Execution::kBlocking);
  router.Handle("/open", echo);
  ServerOptions options{.body_budget = 64 * 1024};
  options.timeouts.budget_wait = 300ms;
  TestServer server(guardFront(router), options);
  const auto post = [](std::string_view target, std::string_view fields) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(fields) + "\r\n";
  };
  // Each of these would hold the whole budget if its body were read.
  std::vector<std::unique_ptr<Client>> anonymous;
  for (int i = 0; i < 3; ++i) {
    anonymous.push_back(std::make_unique<Client>(server.port()));
    anonymous.back()->Send(post("/guarded", "Transfer-Encoding: chunked\r\n") + "10000\r\n" +
                           std::string(60'000, 'a'));
    const auto refused = anonymous.back()->Read();
    EXPECT_EQ(refused.result_int(), 401u);
    EXPECT_FALSE(refused.keep_alive());
  }
  Client ignored(server.port());
  ignored.Send(post("/open", "Content-Length: 200000\r\n") + std::string(100'000, 'o'));
  // A client that waits to be told to continue is told the refusal.
  Client waiting(server.port());
  waiting.Send(post("/guarded", "Content-Length: 10000000\r\nExpect: 100-continue\r\n"));
  const auto not_continued = waiting.Read();
  EXPECT_EQ(not_continued.result_int(), 401u);
  EXPECT_TRUE(waiting.ClosedByServer());

  Client signed_in(server.port());
  signed_in.Send(post("/guarded", "Authorization: ok\r\nContent-Length: 60000\r\n") + std::string(60'000, 's'));
  EXPECT_EQ(signed_in.Read().body(), "60000");
  ignored.Send(std::string(100'000, 'o'));
  EXPECT_EQ(ignored.Read().body(), "0");

  // A small announced body is read and dropped: the connection stays.
  Client small(server.port());
  small.Send(post("/guarded", "Content-Length: 5\r\n") + "hello" + post("/open", "Content-Length: 2\r\n") + "hi");
  EXPECT_EQ(small.Read().result_int(), 401u);
  const auto after = small.Read();
  EXPECT_EQ(after.result_int(), 200u);
  EXPECT_TRUE(after.keep_alive());
}

// A check too slow for the I/O thread runs on the admission pool before
// any of the body is read; other connections are served meanwhile, and
// checks beyond the bound are answered 503 at once.
TEST(ServerTest, AdmissionChecksRunOffTheIOThreadsWithinABound) {
  Router router;
  router.Handle("/guarded", [](Response& res, const Request& req) { res.body = std::to_string(req.body.size()); });
  router.Handle("/fast", [](Response& res, const Request&) { res.body = "fast"; });
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> entered{0};
  const AdmitFunc check = [&](Response& res, const Request& req) {
    ++entered;
    released.wait();
    const std::string* credential = req.headers.Get("Authorization");
    if (credential != nullptr && *credential == "ok") return true;
    WriteError(res, 401, "invalid token");
    return false;
  };
  Front front = [&](Response& res, const Request& req) {
    Route route = router.Match(req);
    if (route.pattern == "/guarded") route.admit = &check;
    (void)res;
    return route;
  };
  TestServer server(front, ServerOptions{.max_admissions = 1});
  Client checked(server.port());
  checked.Send("POST /guarded HTTP/1.1\r\nHost: t\r\nAuthorization: ok\r\nContent-Length: 2\r\n\r\nhi");
  for (int i = 0; i < 500 && entered.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(entered.load(), 1);
  Client fast(server.port());
  fast.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(fast.Read().body(), "fast");
  Client beyond(server.port());
  beyond.Send("GET /guarded HTTP/1.1\r\nHost: t\r\nAuthorization: ok\r\n\r\n");
  const auto busy = beyond.Read();
  EXPECT_EQ(busy.result_int(), 503u);
  EXPECT_EQ(header(busy, "Retry-After"), "1");
  release.set_value();
  EXPECT_EQ(checked.Read().body(), "2");
  // Refused by its check: the large body behind it is never read.
  Client refused(server.port());
  refused.Send("POST /guarded HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" + std::string(100'000, 'x'));
  const auto denied = refused.Read();
  EXPECT_EQ(denied.result_int(), 401u);
  EXPECT_FALSE(denied.keep_alive());
}

// A body that drips, each piece within the pause bound, is cut once it
// falls behind the least average rate.
TEST(ServerTest, DrippingBodyIsCutAtTheLeastAverageRate) {
  Router router;
  router.Handle("/echo", [](Response& res, const Request& req) { res.body = std::to_string(req.body.size()); });
  ServerOptions options;
  options.timeouts.body = 300ms;
  options.timeouts.body_min_rate = 100;
  TestServer server(router, options);
  Client client(server.port());
  client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5;");
  // One byte of chunk extension every 100 ms: at most 700 ms of them.
  for (int i = 0; i < 7; ++i) {
    std::this_thread::sleep_for(100ms);
    client.Send("x");
  }
  const auto res = client.Read();
  EXPECT_EQ(res.result_int(), 408u);
}

// Unfinished heads together hold at most the head budget beyond a small
// part of each; past it new heads are refused, and small ones still served.
TEST(ServerTest, UnfinishedHeadsShareABoundedBudget) {
  Router router;
  router.Handle("/fast", [](Response& res, const Request&) { res.body = "fast"; });
  TestServer server(router, ServerOptions{.head_budget = 64 * 1024});
  const std::string big_head = "GET /fast HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(30'000, 'h');
  std::vector<std::unique_ptr<Client>> heads;
  for (int i = 0; i < 6; ++i) {
    heads.push_back(std::make_unique<Client>(server.port()));
    heads.back()->Send(big_head);
  }
  std::this_thread::sleep_for(200ms);
  Client small(server.port());
  small.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(small.Read().body(), "fast");
  int refused = 0;
  for (auto& head : heads) {
    head->Send("\r\n\r\n");
    const auto res = head->Read();
    if (res.result_int() == 503u) {
      ++refused;
      EXPECT_EQ(header(res, "Retry-After"), "1");
    } else {
      EXPECT_EQ(res.body(), "fast");
    }
  }
  EXPECT_GE(refused, 3);
  EXPECT_LE(refused, 5);
  heads.clear();
  // Finished heads give their share back.
  Client later(server.port());
  later.Send(big_head + "\r\n\r\n");
  EXPECT_EQ(later.Read().body(), "fast");
}

// A header value holding a line break or NUL (text that reached it from
// outside, say) stays one header line; a name that is no token is left out.
TEST(ServerTest, HeaderValuesCannotAddLinesToTheAnswer) {
  Router router;
  router.Handle("/h", [](Response& res, const Request&) {
    res.headers.Set("X-Echo", std::string("a\r\nX-Injected: 1\n\0b", 19));
    res.headers.Set("Bad Name", "v");
    res.body = "ok";
  });
  TestServer server(router);
  Client client(server.port());
  client.Send("GET /h HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto res = client.Read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res["X-Echo"], std::string("a  X-Injected: 1  b"));
  EXPECT_EQ(res.count("X-Injected"), 0u);
  EXPECT_EQ(res.count("Bad Name"), 0u);
  EXPECT_EQ(res.body(), "ok");
}

// The fields of every answer are checked as an answer's own are, and an
// answer that sets one of them sends its own instead.
TEST(ServerTest, FieldsOfEveryAnswerGiveWayToTheAnswersOwn) {
  Router router;
  router.Handle("/plain", [](Response& res, const Request&) { res.body = "ok"; });
  router.Handle("/own", [](Response& res, const Request&) {
    res.headers.Set("x-every", "mine");
    res.body = "ok";
  });
  ServerOptions options;
  options.headers.Set("X-Every", "yes");
  options.headers.Set("X-Also", "a\r\nX-Injected: 1");
  options.headers.Set("Content-Length", "99");
  options.headers.Set("Bad Name", "v");
  TestServer server(router, options);
  Client client(server.port());
  for (const auto& [path, every] : {std::pair{"/plain", "yes"}, std::pair{"/own", "mine"}}) {
    SCOPED_TRACE(path);
    client.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    const auto res = client.Read();
    EXPECT_EQ(res.count("X-Every"), 1u);
    EXPECT_EQ(res["X-Every"], every);
    EXPECT_EQ(res["X-Also"], "a  X-Injected: 1");
    EXPECT_EQ(res.count("X-Injected"), 0u);
    EXPECT_EQ(res.count("Bad Name"), 0u);
    EXPECT_EQ(res["Content-Length"], "2");
    EXPECT_EQ(res.body(), "ok");
  }
}

// A server whose route /big answers `bytes` bytes of one shared string,
// with write time-out `write`, and a raw connection to it.
struct BigAnswerServer {
  BigAnswerServer(std::size_t bytes, std::chrono::milliseconds write)
      : answer(std::make_shared<const std::string>(bytes, 'x')),
        router(routeTo(answer)),
        server(router, ServerOptions{.timeouts = {.write = write}}),
        socket(io) {
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
  }
  static Router routeTo(const std::shared_ptr<const std::string>& answer) {
    Router r;
    r.Handle("/big", [answer](Response& res, const Request&) { res.parts.push_back(BodyPart{.shared = answer}); });
    return r;
  }
  // Reads until the connection ends; the bytes read.
  std::size_t readToEnd(boost::system::error_code& ec) {
    std::size_t got = 0;
    std::vector<char> buf(1 << 20);
    while (!ec) got += socket.read_some(net::buffer(buf), ec);
    return got;
  }

  std::shared_ptr<const std::string> answer;
  Router router;
  TestServer server;
  net::io_context io;
  tcp::socket socket;
};

// The write time-out counts bytes: a client reading slowly but steadily
// gets the whole of a large answer.
TEST(ServerTest, SteadilySlowReaderGetsTheWholeAnswer) {
  BigAnswerServer big(4 * 1024 * 1024, 200ms);
  net::write(big.socket, net::buffer(std::string_view("GET /big HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")));
  std::size_t got = 0;
  boost::system::error_code ec;
  std::vector<char> buf(128 * 1024);
  // About 2 MB/s: a 1 MiB piece takes longer than the time-out to leave.
  while (!ec) {
    got += net::read(big.socket, net::buffer(buf), ec);
    std::this_thread::sleep_for(60ms);
  }
  EXPECT_EQ(ec, net::error::eof) << ec.message();
  EXPECT_GT(got, big.answer->size());
}

// Answers their client leaves unread hold their memory only while they
// progress: one large answer, or, on one connection, request after request
// whose answers each leave in a single write while the socket has room.
TEST(ServerTest, AnswersLeftUnreadEndTheirConnection) {
  struct Case {
    const char* name;
    std::size_t bytes;
    int requests;
  };
  for (const Case& c : {Case{"one large answer", 32 * 1024 * 1024, 1}, Case{"pipelined answers", 64 * 1024, 1000}}) {
    SCOPED_TRACE(c.name);
    BigAnswerServer big(c.bytes, 300ms);
    std::string requests;
    for (int i = 0; i < c.requests; ++i) requests += "GET /big HTTP/1.1\r\nHost: t\r\n\r\n";
    boost::system::error_code ec;
    net::write(big.socket, net::buffer(requests), ec);
    std::this_thread::sleep_for(1500ms);  // several write time-outs
    const std::size_t got = big.readToEnd(ec);
    EXPECT_LT(got, static_cast<std::size_t>(c.requests) * c.bytes);
    EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
  }
}

// A TLS client connection: what it negotiated, and one exchange.
struct TlsClient {
  explicit TlsClient(uint16_t port) {
    // The test certificates are self-signed, so verification would fail the handshake.
    ctx.set_verify_mode(net::ssl::verify_none);
    // Each protocol name is preceded by its length, so the list takes 3 + 9 = 12 bytes. It must be
    // set before the handshake. HTTP/2 is offered first, so that ending up with http/1.1 is the
    // server's choice.
    SSL_set_alpn_protos(stream.native_handle(), reinterpret_cast<const unsigned char*>("\x02h2\x08http/1.1"), 12);
    stream.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    stream.handshake(net::ssl::stream_base::client);
  }
  std::string peerName() { return testing::PeerCommonName(stream.native_handle()); }
  std::string alpn() {
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    // The name is returned as a pointer and a length without a terminating zero, hence the copy
    // with an explicit size.
    SSL_get0_alpn_selected(stream.native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }
  bhttp::response<bhttp::string_body> Get(std::string_view target) {
    // Beast writes the version as a number: 11 is HTTP/1.1, so the connection stays open for
    // another Get.
    bhttp::request<bhttp::empty_body> req(bhttp::verb::get, target, 11);
    req.set(bhttp::field::host, "t");
    bhttp::write(stream, req);
    bhttp::response<bhttp::string_body> res;
    bhttp::read(stream, buffer, res);
    return res;
  }
  net::io_context io;
  // Has to come before the stream, which is created from it.
  net::ssl::context ctx{net::ssl::context::tls_client};
  net::ssl::stream<tcp::socket> stream{io, ctx};
  beast::flat_buffer buffer;
};

// A blocking handler's context ends when its client leaves: in plain TCP
// the end of the stream is there to read; over TLS the client's closing
// alert comes first, which looks like bytes of a next request.
TEST(ServerTest, BlockingHandlerSeesClientLeave) {
  // An array and not a literal, because mkdtemp writes the final name into it.
  char dir_template[] = "/tmp/quorrel-tls.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const auto pair = testing::WriteSelfSignedCertificate(dir, "leave");
  auto loaded = LoadTlsContext(pair.cert_file, pair.key_file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS, closed with its alert" : "plain");
    // Made anew for each round, like the server, as a promise can be fulfilled only once.
    std::promise<void> entered;
    std::promise<bool> cancelled;
    Router router;
    router.Handle(
        "/wait",
        [&](Response&, const Request& req) {
          entered.set_value();
          waitUntilDone(req);
          // True if the context ended, false if the handler merely ran out of patience.
          cancelled.set_value(req.ctx.Done());
        },
        Execution::kBlocking);
    ServerOptions options;
    if (tls) options.tls = [&loaded] { return *loaded; };
    TestServer server(router, options);
    constexpr std::string_view kWait = "GET /wait HTTP/1.1\r\nHost: t\r\n\r\n";
    if (tls) {
      TlsClient client(server.port());
      net::write(client.stream, net::buffer(kWait.data(), kWait.size()));
      // The client may leave only after the handler has started; otherwise the test wouldn't cover
      // a handler that is already blocked.
      ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
      // The alert goes out at once; the wait for the server's own is cut short.
      client.stream.async_shutdown([](beast::error_code) {});
      // Runs the shutdown just long enough to send the alert. The server's own alert may not come
      // while the handler blocks, so the rest isn't awaited.
      client.io.run_for(100ms);
      client.stream.next_layer().close();
    } else {
      Client client(server.port());
      client.Send(kWait);
      ASSERT_EQ(entered.get_future().wait_for(kPatience), std::future_status::ready);
      client.Close();
    }
    auto result = cancelled.get_future();
    // Waits longer than the handler's own limit, so a client whose leaving goes unnoticed shows up
    // as a false result and not as a missing one.
    ASSERT_EQ(result.wait_for(kPatience + 5s), std::future_status::ready);
    EXPECT_TRUE(result.get());
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerTest, SpeaksTLSWithTheContextOfTheMomentOfEachConnection) {
  char dir_template[] = "/tmp/quorrel-tls.XXXXXX";
  const std::string dir = ::mkdtemp(dir_template);
  const auto first = testing::WriteSelfSignedCertificate(dir, "first");
  const auto second = testing::WriteSelfSignedCertificate(dir, "second");
  auto loaded = LoadTlsContext(first.cert_file, first.key_file);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  std::mutex mu;
  std::shared_ptr<const TlsContext> current = *loaded;

  Router router;
  router.Handle("/fast", [](Response& res, const Request&) { res.body = "fast"; });
  ServerOptions options;
  options.tls = [&] {
    const std::lock_guard lock(mu);
    return current;
  };
  options.timeouts.head = 500ms;
  options.timeouts.write = 30s;
  TestServer server(router, options);

  TlsClient a(server.port());
  EXPECT_EQ(a.alpn(), "http/1.1");
  EXPECT_EQ(a.peerName(), "first");
  EXPECT_GE(SSL_version(a.stream.native_handle()), TLS1_2_VERSION);
  EXPECT_EQ(a.Get("/fast").body(), "fast");

  // A handshake that stalls ends at the head time-out, with nothing written.
  const Outcome stalled = exchangeRaw(server.port(), std::string_view("\x16\x03\x01\x02\x00", 5), 3s);
  EXPECT_TRUE(stalled.statuses.empty());
  EXPECT_TRUE(stalled.closed);

  // Plain HTTP is told, in plain HTTP, where it is.
  const Outcome plain = exchangeRaw(server.port(), "GET /fast HTTP/1.1\r\nHost: t\r\n\r\n", 2s);
  EXPECT_EQ(plain.statuses, std::vector<unsigned>{400});
  EXPECT_TRUE(plain.closed);

  // A new certificate serves new connections; the open one goes on.
  auto renewed = LoadTlsContext(second.cert_file, second.key_file);
  ASSERT_TRUE(renewed.has_value()) << renewed.error().text();
  {
    const std::lock_guard lock(mu);
    current = *renewed;
  }
  TlsClient b(server.port());
  EXPECT_EQ(b.peerName(), "second");
  EXPECT_EQ(b.Get("/fast").body(), "fast");
  EXPECT_EQ(a.Get("/fast").body(), "fast");

  // Files that don't hold a matching pair are refused, naming the file.
  const auto missing = LoadTlsContext(dir + "/none.crt", first.key_file);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find(dir + "/none.crt"), std::string::npos) << missing.error().text();
  const auto mismatched = LoadTlsContext(first.cert_file, second.key_file);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_NE(mismatched.error().text().find(second.key_file), std::string::npos) << mismatched.error().text();
  std::filesystem::remove_all(dir);
}

// A handler that answers with a stream and hands it to the test.
struct StreamSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<Stream> stream;

  std::shared_ptr<Stream> Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kPatience, [this] { return stream != nullptr; });
    return stream;
  }
};

void registerStream(Router& router, StreamSlot& slot, std::size_t max_unsent = 1 << 20) {
  router.Handle("/stream", [&slot, max_unsent](Response& res, const Request&) {
    res.headers.Set("Content-Type", "text/event-stream");
    res.headers.Set("Content-Length", "3");  // never sent with a stream
    res.stream = std::make_shared<StreamBody>(StreamBody{
        .open =
            [&slot](std::shared_ptr<Stream> stream) {
              const std::lock_guard lock(slot.mu);
              slot.stream = std::move(stream);
              slot.cv.notify_all();
            },
        .max_unsent = max_unsent});
  });
}

// Everything the server sends on `socket` until it closes the connection.
std::string readToEnd(tcp::socket& socket) {
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  socket.non_blocking(true);
  while (std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code ec;
    const std::size_t n = socket.read_some(net::buffer(buf), ec);
    if (ec == net::error::would_block) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

TEST(ServerTest, AStreamIsChunkedToHTTP11AndRunsToTheCloseForHTTP10) {
  struct Case {
    std::string_view version;
    std::string_view body;  // what follows the head
  };
  const Case cases[] = {{"HTTP/1.1", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}, {"HTTP/1.0", "hello world"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version));
    StreamSlot slot;
    Router router;
    registerStream(router, slot);
    TestServer server(router);
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    // A request on the connection before, as browsers reuse theirs.
    const std::string req = "GET /stream " + std::string(c.version) + "\r\nHost: t\r\nConnection: keep-alive\r\n\r\n";
    net::write(socket, net::buffer("GET /missing HTTP/1.1\r\nHost: t\r\n\r\n" + req));
    const auto stream = slot.Wait();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->Send(std::make_shared<const std::string>("hello")));
    EXPECT_TRUE(stream->Send(std::make_shared<const std::string>(" world")));
    stream->End();
    EXPECT_TRUE(stream->Ended());
    EXPECT_FALSE(stream->Send(std::make_shared<const std::string>("late")));
    const std::string got = readToEnd(socket);
    const std::size_t head_end = got.find("\r\n\r\n", got.find("HTTP/1.1 200"));
    ASSERT_NE(head_end, std::string::npos) << got;
    const std::string head = got.substr(got.find("HTTP/1.1 200"), head_end - got.find("HTTP/1.1 200"));
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_NE(head.find("Cache-Control: no-store"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding: chunked") != std::string::npos, c.version == "HTTP/1.1") << head;
    EXPECT_EQ(got.substr(head_end + 4), c.body);
  }
}

TEST(ServerTest, AStreamEndsWhenItsClientStopsReadingOrTheServerStops) {
  StreamSlot slot;
  Router router;
  registerStream(router, slot, 64 * 1024);
  std::shared_ptr<Stream> stream;
  {
    TestServer server(router);
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    net::write(socket, net::buffer(std::string("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n")));
    stream = slot.Wait();
    ASSERT_NE(stream, nullptr);
    // A piece larger than the bound goes when nothing else waits.
    EXPECT_TRUE(stream->Send(std::make_shared<const std::string>(256 * 1024, 'x')));
    // Nothing is read: the socket's buffers fill, then the queue passes its bound.
    const auto piece = std::make_shared<const std::string>(16 * 1024, 'x');
    int sent = 0;
    while (sent < 100000 && stream->Send(piece)) ++sent;
    EXPECT_LT(sent, 100000);
    EXPECT_TRUE(stream->Overran());
    EXPECT_TRUE(stream->Ended());
    EXPECT_EQ(readToEnd(socket).find("0\r\n\r\n"), std::string::npos) << "cut off, not ended";

    // Another stream, open and read when the server stops.
    {
      const std::lock_guard lock(slot.mu);
      slot.stream.reset();
    }
    tcp::socket other(io);
    other.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server.port()));
    net::write(other, net::buffer(std::string("GET /stream HTTP/1.1\r\nHost: t\r\n\r\n")));
    stream = slot.Wait();
    ASSERT_NE(stream, nullptr);
    EXPECT_TRUE(stream->Send(piece));
    EXPECT_FALSE(stream->Ended());
  }
  // The server is gone: the stream it left says so and reaches nothing.
  EXPECT_TRUE(stream->Ended());
  EXPECT_FALSE(stream->Send(std::make_shared<const std::string>("after")));
  stream->End();
}

}  // namespace
}  // namespace quorrel::platform::http
