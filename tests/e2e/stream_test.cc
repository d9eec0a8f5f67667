// The live stream of the list on the real binary: what a stream sees of
// saves, batches, deletes and changes made in the database directly; clients
// that come back with their last event id while another writes; a second
// instance's writes; the cap, the bound on a client that does not read,
// heartbeats, the drain, and access control.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "internal/platform/auth/testing/signer.h"
#include "internal/platform/auth/token_file.h"
#include "tests/e2e/event_stream.h"
#include "tests/e2e/support.h"

namespace quorrel::e2e {
namespace {

namespace json = boost::json;

// Strips the first and last characters, the quotes of an entity tag: "abc" in quotes becomes abc,
// the form in which the stream names versions in its event ids. The length check keeps size() - 2
// from wrapping on the empty string that Header gives for an absent header.
std::string unquoted(const std::string& tag) { return tag.size() >= 2 ? tag.substr(1, tag.size() - 2) : tag; }

// Gives "" when the body does not parse or is not an object with an id, so a failed create shows
// in later expectations and not as an exception out of the parser.
std::string todoID(const HTTPResponse& res) {
  boost::system::error_code ec;
  const json::value v = json::parse(res.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("id")) return "";
  return json::value_to<std::string>(v.at("id"));
}

// Follows `stream` until its list is the list GET answers now, or a
// deadline; whether it got there.
bool followUntilCurrent(EventStreamClient& stream, FollowedList& list, HTTPClient& client) {
  // The deadline is looked at between rounds, so the last wait for an event can run a little past
  // it.
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    const HTTPResponse now = client.Do("GET", "/api/todos");
    if (list.version() == unquoted(now.Header("etag"))) {
      EXPECT_EQ(list.todos(), ListByID(now.body));
      return true;
    }
    // No event within two seconds is not a failure: the round starts again with a new GET. Giving
    // up early is left to a stream that has ended.
    auto ev = stream.NextEvent(2s);
    if (ev) list.Apply(*ev);
    if (stream.ended()) return false;
  }
  return false;
}

class StreamTest : public ServerTest {};

// One stream stays open while the list is built from its events alone. That resets() is still 1
// after the direct database changes shows that they and the writes before them arrived as
// differences, not as new whole lists.
TEST_F(StreamTest, FollowsSavesBatchesDeletesAndChangesMadeInTheDatabase) {
  const std::string a = todoID(Do("POST", "/api/todos", R"({"title":"a"})"));
  const HTTPResponse loaded = Do("GET", "/api/todos");

  // A client that accepts gzip still gets the stream as it is.
  auto stream = EventStreamClient::Open(server_->port, {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(stream->status, 200);
  EXPECT_EQ(stream->headers["content-type"], "text/event-stream");
  EXPECT_EQ(stream->headers["cache-control"], "no-store");
  EXPECT_EQ(stream->headers["x-accel-buffering"], "no");
  EXPECT_EQ(stream->headers["transfer-encoding"], "chunked");
  EXPECT_FALSE(stream->headers.contains("content-encoding"));
  EXPECT_FALSE(stream->headers.contains("content-length"));

  // Read with Next, because the block that sets the client's reconnect delay comes ahead of the
  // first list. The delay is in milliseconds, so the bounds are one and five seconds.
  const auto retry = stream->Next();
  ASSERT_TRUE(retry.has_value());
  ASSERT_FALSE(retry->retry.empty());
  EXPECT_GE(std::stoi(retry->retry), 1000);
  EXPECT_LE(std::stoi(retry->retry), 5000);

  FollowedList list;
  const auto first = stream->NextEvent();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(list.Apply(*first));
  EXPECT_EQ(list.resets(), 1);
  EXPECT_EQ(first->id, unquoted(loaded.Header("etag")));
  EXPECT_EQ(list.todos(), ListByID(loaded.body));

  const std::string b = todoID(Do("POST", "/api/todos", R"({"title":"b"})"));
  auto ev = stream->NextEvent();
  ASSERT_TRUE(ev.has_value());
  EXPECT_NE(ev->data.find(R"("title":"b")"), std::string::npos) << ev->data;
  EXPECT_EQ(ev->data.find(R"("title":"a")"), std::string::npos) << "only what changed: " << ev->data;
  list.Apply(*ev);
  // Kept for the "known" case below: a version with only a and b in the list, older than the
  // batch, the deletes and the SQL update.
  const std::string after_b = list.version();

  EXPECT_EQ(Do("PUT", "/api/todos/batch", R"({"todos":[{"id":"c","title":"c"},{"id":"d","title":"d"}]})").status,
            204);
  ASSERT_TRUE(followUntilCurrent(*stream, list, *client_));
  EXPECT_TRUE(list.todos().contains("c") && list.todos().contains("d"));

  EXPECT_EQ(Do("DELETE", "/api/todos/" + a).status, 204);
  ev = stream->NextEvent();
  ASSERT_TRUE(ev.has_value());
  // The closing bracket is part of the text looked for, so the event must name `a` and no other id
  // as deleted.
  EXPECT_NE(ev->data.find(R"("deleted":[")" + a + R"("])"), std::string::npos) << ev->data;
  list.Apply(*ev);

  // Neither statement passes through the server's API, so the server has to find the changes in
  // the table itself. They run one after the other and may arrive as one event or two, which is
  // why no number of events is assumed afterwards.
  ExecSQL(server_->dsn, "UPDATE todos SET title = 'by sql' WHERE id = '" + b + "'");
  ExecSQL(server_->dsn, "DELETE FROM todos WHERE id = 'c'");
  ASSERT_TRUE(followUntilCurrent(*stream, list, *client_));
  EXPECT_NE(list.todos().at(b).find("by sql"), std::string::npos);
  EXPECT_FALSE(list.todos().contains("c"));
  EXPECT_EQ(list.resets(), 1);

  // Coming back: from the current version nothing; from one the server
  // still knows, what changed since; from one it never saw, the whole list.
  const std::string current = list.version();
  // A way of coming back: `reset` says whether the first event must be a whole list, and `has` is
  // text that it must contain.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string target;
    bool reset;
    std::string has;
  };
  // Since after_b the batch saved c and d, a was deleted, b was retitled by SQL and c was deleted.
  // The "known" client must therefore get b and d as saved, a and c as deleted. The malformed
  // version is x within quotes, percent-encoded.
  const Case cases[] = {
      {"current by Last-Event-ID", {{"Last-Event-ID", current}}, "/api/todos", false, R"("saved":[],"deleted":[])"},
      {"current by since", {}, "/api/todos?since=" + current, false, R"("saved":[],"deleted":[])"},
      {"known", {{"Last-Event-ID", after_b}}, "/api/todos", false, R"("title":"by sql")"},
      {"unknown", {{"Last-Event-ID", std::string(32, 'f')}}, "/api/todos", true, R"("title":"d")"},
      {"malformed", {}, "/api/todos?since=%22x%22", true, R"("title":"d")"},
  };
  // Nothing writes during this loop, so whichever way a client comes back, its first event must
  // bring it to the same current version.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = EventStreamClient::Open(server_->port, c.headers, c.target);
    ASSERT_EQ(again->status, 200);
    const auto back = again->NextEvent();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->id, current);
    // Compares two booleans, so the case fails both when an expected reset is absent and when a
    // whole list comes where a difference would do.
    EXPECT_EQ(back->data.find(R"("reset":true)") != std::string::npos, c.reset) << back->data;
    EXPECT_NE(back->data.find(c.has), std::string::npos) << back->data;
    // c was created and deleted after after_b, so this client never held it, and it is named all
    // the same. A client must accept the deletion of an id that it does not know.
    if (c.name == "known") {
      EXPECT_NE(back->data.find(R"("deleted":[")" + a + R"(","c"])"), std::string::npos) << back->data;
    }
  }

  // A stream asked for on a connection that served a request before.
  auto after_health = EventStreamClient::Open(server_->port, {}, "/api/todos", 15s,
                                              "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  ASSERT_EQ(after_health->status, 200);
  // The health answer may have status 200 as well. The chunked encoding is what shows that these
  // are the headers of the stream.
  ASSERT_EQ(after_health->headers["transfer-encoding"], "chunked");
  ev = after_health->NextEvent();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->id, current);

  // Other requests are answered as before: HEAD, and a GET asking for JSON.
  const HTTPResponse head = Do("HEAD", "/api/todos", "", {{"Accept", "text/event-stream"}});
  // Compared with the same HEAD sent without the Accept header, so the test asks for equal
  // treatment and does not fix what HEAD answers.
  EXPECT_EQ(head.status, Do("HEAD", "/api/todos").status);
  EXPECT_EQ(head.Header("content-type"), Do("HEAD", "/api/todos").Header("content-type"));
  EXPECT_EQ(Do("GET", "/api/todos", "", {{"Accept", "application/json"}}).Header("content-type"),
            "application/json");
}

TEST_F(StreamTest, ClientsComingBackWithTheirLastEventIDEndWithTheTable) {
  constexpr int kWrites = 400;
  constexpr int kClients = 4;
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    // The writer has a client of its own: HTTPClient keeps one connection and one buffer without a
    // lock, so client_ cannot be shared with this thread.
    HTTPClient w(server_->port);
    // The fixed seed gives the same sequence of writes on each run. How they interleave with the
    // readers still varies.
    std::mt19937 random(7);
    for (int i = 0; i < kWrites; ++i) {
      const std::string id = "t" + std::to_string(random() % 40);
      // Picks a delete, a batch of two, an SQL update or a save by id with equal chance. Statuses
      // are not checked, because a delete or update may name an id that is not in the table.
      switch (random() % 4) {
        case 0:
          w.Do("DELETE", "/api/todos/" + id);
          break;
        case 1:
          w.Do("PUT", "/api/todos/batch",
               R"({"todos":[{"id":")" + id + R"(","title":"b)" + std::to_string(i) + R"("},{"id":"t)" +
                   std::to_string(random() % 40) + R"(","title":"c)" + std::to_string(i) + R"("}]})");
          break;
        case 2:
          ExecSQL(server_->dsn, "UPDATE todos SET title = 'sql " + std::to_string(i) + "' WHERE id = '" + id + "'");
          break;
        default:
          w.Do("PUT", "/api/todos/" + id, R"({"title":"p)" + std::to_string(i) + R"("})");
      }
    }
    // Stops the readers from starting further visits; one under way still reads its events or
    // waits out its timeout.
    writing = false;
  });

  // Sized before the threads start and not resized after, so that each reader can work on its own
  // element without a lock.
  std::vector<FollowedList> lists(kClients);
  std::vector<int> reconnects(kClients, 0);
  std::vector<std::thread> readers;
  for (int c = 0; c < kClients; ++c) {
    // `c` is captured by value, since the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, because they are joined below.
    readers.emplace_back([&, c] {
      std::mt19937 random(static_cast<unsigned>(100 + c));
      FollowedList& list = lists[static_cast<std::size_t>(c)];
      // Each visit reads a few events, then leaves, by a close or a reset.
      for (int visit = 0; visit < 200 && writing; ++visit) {
        std::vector<std::pair<std::string, std::string>> headers;
        // The first visit has no version to name and gets the whole list. Later ones name the last
        // event applied, so events that were sent but not read before leaving are asked for again.
        if (!list.version().empty()) headers.emplace_back("Last-Event-ID", list.version());
        auto stream = EventStreamClient::Open(server_->port, headers);
        // A refused visit uses up one of the 200 but is not counted as a reconnect.
        if (stream->status != 200) continue;
        ++reconnects[static_cast<std::size_t>(c)];
        const int events = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < events; ++e) {
          auto ev = stream->NextEvent(3s);
          if (!ev) break;
          list.Apply(*ev);
        }
        // True closes with a TCP reset and false in the ordinary way, so the server meets both
        // kinds of departure.
        stream->connection().Close(random() % 2 == 0);
      }
    });
  }
  // The writer is joined first, as the readers run until it is done. After both joins the table
  // stands still, and this thread may read `lists` and `reconnects`.
  writer.join();
  for (std::thread& t : readers) t.join();

  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE("client " + std::to_string(c));
    FollowedList& list = lists[static_cast<std::size_t>(c)];
    // With a single visit the client would not have come back at all, and the checks below would
    // show nothing.
    EXPECT_GT(reconnects[static_cast<std::size_t>(c)], 1);
    // Catches up from the version held and not from an empty list, so a change that was lost on an
    // earlier visit would still be missing at the comparison.
    auto stream = EventStreamClient::Open(server_->port, {{"Last-Event-ID", list.version()}});
    ASSERT_EQ(stream->status, 200);
    ASSERT_TRUE(followUntilCurrent(*stream, list, *client_));
    // Every client holds exactly the table.
    EXPECT_EQ(list.todos(), ListByID(Do("GET", "/api/todos").body));
    // Coming back each time from a version it held, it needed the whole
    // list only the first time.
    EXPECT_EQ(list.resets(), 1);
  }
}

// With the list read on its own only once an hour, what a stream sees next
// comes from the write that woke the feed: every write path in turn.
class WokenStreamTest : public ServerTest {
 protected:
  WokenStreamTest() : ServerTest({{"QUORREL_STREAM_POLL_INTERVAL", "1h"}}) {}
};

TEST_F(WokenStreamTest, EveryWritePathWakesTheFeed) {
  // Saved and deleted before the stream opens, so that the restore case finds it in the trash
  // while its own two changes stay out of the events read below.
  ASSERT_EQ(Do("PUT", "/api/todos/binned", R"({"title":"binned"})").status, 200);
  ASSERT_EQ(Do("DELETE", "/api/todos/binned").status, 204);
  auto stream = EventStreamClient::Open(server_->port);
  ASSERT_EQ(stream->status, 200);
  // Takes the whole list off the stream, so that the next event belongs to the first case.
  ASSERT_TRUE(stream->NextEvent().has_value());
  struct Case {
    std::string name, method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string seen;
  };
  // The order counts: "put" must exist for the conditional save and for the delete, and one stream
  // serves all cases, so an event left unread would be taken for the next case's.
  const Case cases[] = {
      {"create", "POST", "/api/todos", R"({"title":"created"})", {}, 200, R"("title":"created")"},
      {"save by id", "PUT", "/api/todos/put", R"({"title":"put"})", {}, 200, R"("title":"put")"},
      {"conditional save", "PUT", "/api/todos/put", R"({"title":"put again"})", {{"If-Match", "*"}}, 200,
       R"("title":"put again")"},
      {"batch", "PUT", "/api/todos/batch", R"({"todos":[{"id":"b1","title":"b1"}]})", {}, 204, R"("id":"b1")"},
      {"conditional batch", "PUT", "/api/todos/batch", R"({"todos":[{"title":"b2"}]})", {{"If-Match", "*"}}, 204,
       R"("title":"b2")"},
      {"delete", "DELETE", "/api/todos/put", "", {}, 204, R"("deleted":["put"])"},
      {"restore", "POST", "/api/trash/restore", R"({"ids":["binned"]})", {}, 200, R"("id":"binned")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Do(c.method, c.target, c.body, c.headers).status, c.status);
    const auto ev = stream->NextEvent();
    ASSERT_TRUE(ev.has_value()) << "the write did not wake the feed";
    EXPECT_NE(ev->data.find(c.seen), std::string::npos) << ev->data;
  }
}

TEST(StreamInstancesTest, AWriteThroughOneInstanceReachesTheStreamsOfAnother) {
  if (TestServerDSN().empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  if (SecureMode()) GTEST_SKIP() << "the second instance speaks plain HTTP";
  auto a = StartServer();
  ASSERT_TRUE(a && a->process);
  uint16_t b_port = 0;
  // Declared after `a`, so it is destroyed first: the second server is gone before RunningServer
  // drops the database that both use.
  const auto b = StartSecondInstance(*a, b_port);
  ASSERT_TRUE(b);
  auto stream = EventStreamClient::Open(b_port);
  ASSERT_EQ(stream->status, 200);
  // With the initial list taken, the next event can only come from the write made through the
  // other instance.
  ASSERT_TRUE(stream->NextEvent().has_value());
  HTTPClient client(a->port);
  client.Do("POST", "/api/todos", R"({"title":"through a"})");
  const auto ev = stream->NextEvent();
  ASSERT_TRUE(ev.has_value());
  EXPECT_NE(ev->data.find("through a"), std::string::npos);
  // Both instances name the version alike.
  EXPECT_EQ(ev->id, unquoted(client.Do("GET", "/api/todos").Header("etag")));
}

class CappedStreamTest : public ServerTest {
 protected:
  CappedStreamTest() : ServerTest({{"QUORREL_STREAM_MAX", "2"}}) {}
};

TEST_F(CappedStreamTest, StreamsPastTheCapAreRefusedUntilOneCloses) {
  // Both clients stay in scope and hold their places, which fills the cap of 2 before the third
  // asks.
  auto one = EventStreamClient::Open(server_->port);
  auto two = EventStreamClient::Open(server_->port);
  ASSERT_EQ(one->status, 200);
  ASSERT_EQ(two->status, 200);
  auto three = EventStreamClient::Open(server_->port);
  EXPECT_EQ(three->status, 503);
  EXPECT_EQ(three->body, "too many streams\n");
  ASSERT_FALSE(three->headers["retry-after"].empty());
  EXPECT_GE(std::stoi(three->headers["retry-after"]), 1);
  // Plain requests are not streams and are served as ever.
  EXPECT_EQ(Do("GET", "/api/todos").status, 200);
  one->connection().Close();
  // The server notices the close in its own time, so the attempt is repeated. The client of an
  // attempt is a temporary and is gone at the end of the expression.
  EXPECT_TRUE(Eventually([&] { return EventStreamClient::Open(server_->port)->status == 200; }));
}

// The admin port of the slow reader's server, chosen once per process.
uint16_t slowReaderAdminPort() {
  // FreePort gives another port on each call; the static keeps the first, so that the server's
  // setting and the test's admin_ name the same one.
  static const uint16_t kPort = FreePort();
  return kPort;
}

class SlowReaderStreamTest : public ServerTest {
 protected:
  SlowReaderStreamTest()
      : ServerTest({{"QUORREL_STREAM_MAX_UNSENT", "256KiB"},
                    {"QUORREL_ADMIN_ADDR", "127.0.0.1:" + std::to_string(slowReaderAdminPort())}}) {}
  // Asks the function again, because the base class is constructed before this member and could
  // not have read the port from it.
  const uint16_t admin_ = slowReaderAdminPort();
};

TEST_F(SlowReaderStreamTest, AStreamWhoseClientStopsReadingIsClosed) {
  if (SecureMode()) GTEST_SKIP() << "the overrun is read off the admin listener, which speaks plain HTTP";
  // Its events are left unread until the server has cut it off. `steady` gets the same events and
  // is drained, to show that the bound hits the reader and not the size of the changes.
  auto slow = EventStreamClient::Open(server_->port);
  ASSERT_EQ(slow->status, 200);
  auto steady = EventStreamClient::Open(server_->port);
  ASSERT_EQ(steady->status, 200);
  // Large changes of one todo while `slow` reads nothing: the socket's
  // buffers fill, then the server's queue passes its bound.
  const std::string content(60 * 1024, 'x');
  // At 60 KiB a change, five queued ones make 300 KiB and pass the bound of 256 KiB; what the
  // socket buffers take comes on top. The limit of 400 changes, some 23 MiB, ends the loop if no
  // stream is closed.
  int written = 0;
  for (; written < 400; ++written) {
    Do("PUT", "/api/todos/big", R"({"title":"v)" + std::to_string(written) + R"(","content":")" + content + "\"}");
    // A zero timeout takes what has already arrived and does not wait for more.
    while (steady->Next(0ms)) {
    }
    // The overrun is read from the server's own counter, since reading from `slow` to find out
    // would empty its buffers and let it catch up.
    if (Request(admin_, "GET", "/metrics").body.find("quorrel_stream_overruns_total 1") != std::string::npos) break;
  }
  ASSERT_LT(written, 400) << "the stream was never closed";
  // What reached `slow` ends without the last chunk: it was cut off.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!slow->ended() && std::chrono::steady_clock::now() < deadline) slow->Next(1s);
  EXPECT_TRUE(slow->ended());
  EXPECT_FALSE(slow->finished());
  // The reader that kept up still follows.
  Do("PUT", "/api/todos/big", R"({"title":"last"})");
  std::optional<StreamEvent> ev;
  // Events from the large changes may still be on their way and are skipped. A timeout leaves `ev`
  // empty, which ends the loop and fails the expectation.
  while ((ev = steady->NextEvent(5s)) && ev->data.find(R"("title":"last")") == std::string::npos) {
  }
  EXPECT_TRUE(ev.has_value());

  // A list larger than the bound still reaches a new stream whole.
  for (int i = 0; i < 6; ++i) {
    Do("PUT", "/api/todos/big" + std::to_string(i), R"({"title":"b","content":")" + content + "\"}");
  }
  auto fresh = EventStreamClient::Open(server_->port);
  ASSERT_EQ(fresh->status, 200);
  const auto whole = fresh->NextEvent(10s);
  ASSERT_TRUE(whole.has_value());
  EXPECT_GT(whole->data.size(), 256u * 1024);
  FollowedList list;
  ASSERT_TRUE(list.Apply(*whole));
  EXPECT_EQ(list.todos(), ListByID(Do("GET", "/api/todos").body));
}

class HeartbeatStreamTest : public ServerTest {
 protected:
  HeartbeatStreamTest() : ServerTest({{"QUORREL_STREAM_HEARTBEAT", "200ms"}}) {}
};

TEST_F(HeartbeatStreamTest, AQuietStreamGetsCommentsAtTheInterval) {
  auto stream = EventStreamClient::Open(server_->port);
  ASSERT_EQ(stream->status, 200);
  ASSERT_TRUE(stream->NextEvent().has_value());
  int comments = 0;
  const auto start = std::chrono::steady_clock::now();
  // Uses Next, which hands out comment blocks too. Ten blocks leave room for others among the
  // three comments.
  for (int i = 0; i < 10 && comments < 3; ++i) {
    const auto block = stream->Next(2s);
    ASSERT_TRUE(block.has_value());
    if (block->comment) ++comments;
  }
  EXPECT_EQ(comments, 3);
  // Three intervals of 200 ms at most one interval late each, loosely.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

void expectDrainEndsStreams(const std::map<std::string, std::string>& env,
                            const std::vector<std::pair<std::string, std::string>>& headers);

TEST(StreamDrainTest, SIGTERMEndsStreamsWithWordToComeBack) {
  if (TestServerDSN().empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  // Open, and with access control on, which also handles SIGHUP.
  TempDir dir;
  auto token = platform::auth::MintToken("reader", platform::auth::Scope::kRead);
  ASSERT_TRUE(token);
  // The file gets the minted line, while the client sends the token itself.
  const std::string tokens = dir.Write("tokens", token->line + "\n");
  for (const bool guarded : {false, true}) {
    SCOPED_TRACE(guarded ? "access control on" : "open");
    std::map<std::string, std::string> env{{"QUORREL_SHUTDOWN_TIMEOUT", "20s"}, {"QUORREL_SHUTDOWN_GRACE", "0s"}};
    std::vector<std::pair<std::string, std::string>> headers;
    if (guarded) {
      // StartServerOn fills in only settings that are absent, so this token file stands in secure
      // mode too.
      env["QUORREL_AUTH_TOKENS_FILE"] = tokens;
      headers.emplace_back("Authorization", "Bearer " + token->token);
    }
    expectDrainEndsStreams(env, headers);
  }
}

// Returns void because gtest's ASSERT macros return from the function they stand in: a failure
// ends this round, and the caller's loop goes on.
void expectDrainEndsStreams(const std::map<std::string, std::string>& env,
                            const std::vector<std::pair<std::string, std::string>>& headers) {
  auto server = StartServer(env);
  ASSERT_TRUE(server && server->process);
  std::vector<std::unique_ptr<EventStreamClient>> streams;
  for (int i = 0; i < 3; ++i) {
    // Reading the first list before the signal makes sure that each stream is established and
    // waiting when the drain begins.
    streams.push_back(EventStreamClient::Open(server->port, headers));
    ASSERT_EQ(streams.back()->status, 200);
    ASSERT_TRUE(streams.back()->NextEvent().has_value());
  }
  ASSERT_EQ(::kill(server->process->pid(), SIGTERM), 0);
  for (auto& stream : streams) {
    const auto ev = stream->NextEvent(10s);
    ASSERT_TRUE(ev.has_value());
    // An orderly end has three parts: a "reconnect" event with a delay, nothing after it, and the
    // last chunk, which finished() reports. A stream that is cut off lacks that chunk.
    EXPECT_EQ(ev->event, "reconnect");
    EXPECT_FALSE(ev->retry.empty());
    EXPECT_FALSE(stream->Next(10s).has_value());
    EXPECT_TRUE(stream->finished());
  }
  // Fifteen seconds is less than the 20 s shutdown timeout, so a server that ended its streams at
  // once but then sat out the timeout would fail here.
  EXPECT_EQ(server->process->WaitExit(15s), 0);
}

namespace auth = platform::auth;

TEST(StreamAccessTest, AStreamNeedsAReadCredentialAndEndsWhenItNoLongerHolds) {
  if (TestServerDSN().empty()) GTEST_SKIP() << "QUORREL_TEST_MYSQL_DSN is not set: no test MariaDB";
  TempDir dir;
  auto reader = auth::MintToken("reader", auth::Scope::kRead);
  auto writer = auth::MintToken("writer", auth::Scope::kWrite);
  ASSERT_TRUE(reader && writer);
  // The server is given the public key alone; the test signs with the private one.
  const auth::testing::Signer rsa = auth::testing::Signer::RSA();
  const std::string tokens = dir.Write("tokens", reader->line + "\n" + writer->line + "\n");
  auto server = StartServer({{"QUORREL_AUTH_TOKENS_FILE", tokens},
                             {"QUORREL_JWT_KEYS_FILE", dir.Write("keys.pem", rsa.PublicPEM())},
                             {"QUORREL_JWT_ISSUER", "https://id.example"},
                             {"QUORREL_JWT_AUDIENCE", "quorrel"}});
  ASSERT_TRUE(server && server->process);

  auto none = EventStreamClient::Open(server->port, {{"Authorization", ""}});
  EXPECT_EQ(none->status, 401);
  auto bad = EventStreamClient::Open(server->port, {{"Authorization", "Bearer nope"}});
  EXPECT_EQ(bad->status, 401);

  // A token taken away by a reload ends the stream; one kept does not.
  auto revoked = EventStreamClient::Open(server->port, {{"Authorization", "Bearer " + reader->token}});
  auto kept = EventStreamClient::Open(server->port, {{"Authorization", "Bearer " + writer->token}});
  ASSERT_EQ(revoked->status, 200);
  ASSERT_EQ(kept->status, 200);
  ASSERT_TRUE(revoked->NextEvent().has_value());
  ASSERT_TRUE(kept->NextEvent().has_value());
  // The file is rewritten before the signal: the other way round, the reload could still read the
  // old tokens.
  dir.Write("tokens", writer->line + "\n");
  ASSERT_EQ(::kill(server->process->pid(), SIGHUP), 0);
  auto ev = revoked->NextEvent(10s);
  ASSERT_TRUE(ev.has_value());
  // The event is "end" here, where the drain says "reconnect", and the stream is finished properly
  // in both cases.
  EXPECT_EQ(ev->event, "end");
  EXPECT_FALSE(revoked->Next(5s).has_value());
  EXPECT_TRUE(revoked->finished());
  EXPECT_FALSE(kept->ended());

  // A signed token that expires ends its stream: three seconds from now,
  // with the minute of leeway the server gives clocks.
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Takes 57 from the current second: at 1000 the token expires at 943, and with 60 seconds of
  // leeway it holds until 1003. The stream has to be opened within those three seconds.
  const std::string jwt = rsa.Sign(R"({"sub":"s","iss":"https://id.example","aud":"quorrel","exp":)" +
                                   std::to_string(now - 57) + R"(,"scope":"todos:read"})");
  auto expiring = EventStreamClient::Open(server->port, {{"Authorization", "Bearer " + jwt}});
  ASSERT_EQ(expiring->status, 200);
  ASSERT_TRUE(expiring->NextEvent().has_value());
  ev = expiring->NextEvent(15s);
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(ev->event, "end");
  EXPECT_FALSE(kept->ended());
}

}  // namespace
}  // namespace quorrel::e2e
