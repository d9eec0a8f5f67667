/*
 * Runs a real ListFeed, with its own thread, against an in-memory repository and checks the text
 * of the events its streams receive. The test changes rows through Put and Erase, which tell the
 * feed nothing: it learns of them from NoteWrite or from its next periodic read, then sends bytes
 * to a RecordingStream, where Next waits for the following block. Both threads touch the
 * repository and the streams, so each of these has its own lock. A test reads the first event
 * before it changes rows, so that the stream starts from a known version.
 */
#include "internal/handler/list_feed.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/handler/todo_handler.h"
#include "internal/port/testing/fakes.h"

namespace quorrel::handler {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using port::testing::FakeIDGenerator;
using port::testing::FakeTodoRepository;

// Stored rows and the use case's clock share this instant, so two Puts of one id differ in title
// alone.
const base::Instant kNoon = *base::ParseRFC3339("2024-05-01T12:00:00Z");

// The fake repository behind a lock: the feed reads it on its own thread
// while the test changes it.
class LockedRepository final : public port::TodoRepository {
 public:
  // Inserts the row or replaces the one with this id.
  void Put(std::string id, std::string title) {
    const std::lock_guard lock(mu_);
    ++changes_;
    inner_.rows[id] = domain::Todo{.id = id, .title = std::move(title), .sort_order = 1, .created_at = kNoon,
                                   .updated_at = kNoon};
  }
  // Counts as a change even when no row has this id.
  void Erase(const std::string& id) {
    const std::lock_guard lock(mu_);
    ++changes_;
    inner_.rows.erase(id);
  }
  // Acts on VisitAll alone, and so on VisitAllIfChanged when it has to visit; FindAll and FindByID
  // go on answering.
  void FailReads(bool fail) {
    const std::lock_guard lock(mu_);
    fail_ = fail;
  }

  // Delete and the saves below leave changes_ as it is: once fingerprints are on, rows must change
  // through Put or Erase for the fingerprint to move.
  base::Result<bool> Delete(const base::Context& ctx, std::string_view id) override {
    const std::lock_guard lock(mu_);
    return inner_.Delete(ctx, id);
  }
  base::Result<std::vector<domain::Todo>> FindAll(const base::Context& ctx) override {
    const std::lock_guard lock(mu_);
    return inner_.FindAll(ctx);
  }
  // From then on the list has a fingerprint: the count of its changes.
  void UseFingerprints() {
    const std::lock_guard lock(mu_);
    fingerprints_ = true;
  }
  // Counts the reads that got as far as the rows; failed ones and those answered by fingerprint
  // alone are left out.
  int Visits() {
    const std::lock_guard lock(mu_);
    return visits_;
  }

  // The lock is held for the whole visit, so the visitor sees one state of the rows. It must not
  // call back into this repository, since the mutex is not recursive.
  base::Status VisitAll(const base::Context& ctx, const port::TodoVisitor& visit) override {
    const std::lock_guard lock(mu_);
    if (fail_) return std::unexpected(base::Internal("storage is down"));
    ++visits_;
    return inner_.VisitAll(ctx, visit);
  }
  base::Result<port::ListVisit> VisitAllIfChanged(const base::Context& ctx, std::string_view known,
                                                  const port::TodoVisitor& visit) override {
    // Stays empty while fingerprints are off, which stands for a storage that names none.
    std::string fingerprint;
    {
      // Taken before the rows are read, and released because VisitAll locks again. A Put that
      // slips in between pairs newer rows with the older fingerprint, which costs one more visit
      // on the next read; the opposite order could pair old rows with the new fingerprint and hide
      // the change.
      const std::lock_guard lock(mu_);
      if (fingerprints_) fingerprint = std::to_string(changes_);
    }
    // Without the test for empty, a first read that knows no fingerprint would match a storage
    // that has none and never see a row.
    if (!fingerprint.empty() && fingerprint == known) return port::ListVisit{.fingerprint = fingerprint};
    if (auto st = VisitAll(ctx, visit); !st) return std::unexpected(st.error());
    return port::ListVisit{.fingerprint = fingerprint, .visited = true};
  }
  base::Result<std::optional<domain::Todo>> FindByID(const base::Context& ctx, std::string_view id) override {
    const std::lock_guard lock(mu_);
    return inner_.FindByID(ctx, id);
  }
  base::Result<port::SaveEffect> Save(const base::Context& ctx, const domain::Todo& todo) override {
    const std::lock_guard lock(mu_);
    return inner_.Save(ctx, todo);
  }
  base::Status Save(const base::Context& ctx, domain::Todo& todo, const port::MintID& mint) override {
    const std::lock_guard lock(mu_);
    return inner_.Save(ctx, todo, mint);
  }
  base::Status SaveAll(const base::Context& ctx, port::TodoChunks& todos) override {
    const std::lock_guard lock(mu_);
    return inner_.SaveAll(ctx, todos);
  }
  base::Result<domain::Todo> SaveIf(const base::Context& ctx, const domain::Todo& todo,
                                    const port::TodoPrecondition& holds) override {
    const std::lock_guard lock(mu_);
    return inner_.SaveIf(ctx, todo, holds);
  }
  base::Status SaveAllIf(const base::Context& ctx, port::TodoChunks& todos, const port::ListPrecondition& holds,
                         const port::MintID& mint) override {
    const std::lock_guard lock(mu_);
    return inner_.SaveAllIf(ctx, todos, holds, mint);
  }
  base::Status SaveAll(const base::Context& ctx, port::TodoChunks& todos, const port::MintID& mint) override {
    const std::lock_guard lock(mu_);
    return inner_.SaveAll(ctx, todos, mint);
  }

 private:
  std::mutex mu_;
  FakeTodoRepository inner_;
  bool fail_ = false;
  bool fingerprints_ = false;
  int changes_ = 0, visits_ = 0;
};

// A stream that keeps what it is sent, for the test to wait on.
class RecordingStream final : public http::Stream {
 public:
  // Copies the bytes into one growing text. False after End tells the feed to drop the stream.
  bool Send(std::shared_ptr<const std::string> bytes) noexcept override {
    const std::lock_guard lock(mu_);
    if (ended_) return false;
    text_ += *bytes;
    cv_.notify_all();
    return true;
  }
  // Called by the feed to close a stream, or by a test to play a client that left. Text already
  // received can still be read with Next.
  void End() noexcept override {
    const std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  bool Ended() const noexcept override {
    const std::lock_guard lock(mu_);
    return ended_;
  }
  bool Overran() const noexcept override { return false; }

  // The next block (up to an empty line) that is not a comment or a bare
  // retry field; empty after a wait of a few seconds.
  std::string Next() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Each turn of the loop waits afresh, so a skipped block restarts the five seconds.
      const bool got = cv_.wait_for(lock, 5s, [&] { return text_.find("\n\n", read_) != std::string::npos; });
      if (!got) return "";
      const std::size_t end = text_.find("\n\n", read_);
      std::string block = text_.substr(read_, end - read_);
      // Steps over both newlines. With "id: x\ndata: y\n\n" at the start, end is 13, the block is
      // its first 13 characters and read_ becomes 15.
      read_ = end + 2;
      // Looks at the start of the block only: a reconnect event, which has a retry field on its
      // second line, is still returned.
      if (block.starts_with(":") || block.starts_with("retry:")) continue;
      return block;
    }
  }
  bool WaitEnded() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return ended_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::size_t read_ = 0;
  bool ended_ = false;
};

struct Fixture {
  explicit Fixture(ListFeed::Options options = {}) : feed(uc, withQuickChecks(std::move(options))) {}
  // Overrides these two intervals whatever the test passed, and keeps its other options, such as
  // history or max_streams.
  static ListFeed::Options withQuickChecks(ListFeed::Options options) {
    options.recheck = 20ms;
    options.poll_interval = 20ms;
    return options;
  }

  // Opens a stream with `headers`; its answer, and the stream once open.
  std::shared_ptr<RecordingStream> open(std::vector<http::Header> headers = {}, std::string query = "",
                                        http::Response* answer = nullptr, std::function<bool()> check = {}) {
    http::Request req;
    req.method = "GET";
    req.path = "/api/todos";
    req.raw_query = std::move(query);
    req.headers.Add("Accept", "text/event-stream");
    for (http::Header& h : headers) req.headers.Add(h.name, std::move(h.value));
    http::Response res;
    res.still_authorized = std::move(check);
    feed.Open(res, req);
    // Copied before the early return, so that a refusal can be examined.
    if (answer != nullptr) *answer = res;
    if (res.stream == nullptr) return nullptr;
    auto stream = std::make_shared<RecordingStream>();
    // The feed gets its stream through this call. It and the test then share ownership, so a test
    // that lets go of its pointer does not end the stream.
    res.stream->open(stream);
    return stream;
  }

  // The list's ETag as GET answers it, without quotes.
  std::string listVersion() {
    // Asks a separate handler over the same storage, not the feed, so the expected version is
    // computed independently of the events under test.
    TodoHandler h(uc);
    http::Request req;
    req.method = "GET";
    req.path = "/api/todos";
    http::Response res;
    h.HandleTodos(res, req);
    const std::string tag = *res.headers.Get("ETag");
    // Drops the first and last character: a tag of 5 characters, "abc" with its quotes, gives
    // substr(1, 3), abc.
    return tag.substr(1, tag.size() - 2);
  }

  LockedRepository repo;
  FakeIDGenerator ids;
  usecase::TodoUseCase uc{repo, ids, [] { return kNoon; }};
  // Declared last so that it is destroyed first: its thread reads through uc and repo, and must be
  // joined while they exist.
  ListFeed feed;
};

bool has(const std::string& block, std::string_view text) { return block.find(text) != std::string::npos; }

TEST(ListFeedTest, FollowsChangesAndComesBackFromAVersionItKnows) {
  Fixture f;
  f.repo.Put("a", "A");
  f.repo.Put("b", "B");
  auto s1 = f.open();
  ASSERT_NE(s1, nullptr);
  const std::string first = s1->Next();
  const std::string v1 = f.listVersion();
  EXPECT_TRUE(first.starts_with("id: " + v1 + "\n")) << first;
  EXPECT_TRUE(has(first, R"("reset":true)")) << first;
  EXPECT_TRUE(has(first, R"("title":"A")") && has(first, R"("title":"B")")) << first;

  f.repo.Put("b", "B2");
  f.repo.Put("c", "C");
  f.feed.NoteWrite();
  const std::string second = s1->Next();
  EXPECT_TRUE(second.starts_with("id: " + f.listVersion() + "\n")) << second;
  EXPECT_TRUE(has(second, R"("reset":false)") && has(second, R"("title":"B2")") && has(second, R"("title":"C")"));
  EXPECT_FALSE(has(second, R"("title":"A")")) << "only what changed: " << second;

  f.repo.Erase("a");
  f.feed.NoteWrite();
  const std::string third = s1->Next();
  EXPECT_TRUE(has(third, R"("saved":[],"deleted":["a"])")) << third;
  const std::string v3 = f.listVersion();

  struct Case {
    std::string name;
    std::vector<http::Header> headers;
    std::string query;
    std::string want;
  };
  // Every case must end at v3. From v1, two steps are merged into one event: b and c saved, a
  // deleted. A client already at v3 still gets an event, with nothing in it.
  const Case cases[] = {
      {"from the first, by Last-Event-ID", {{"Last-Event-ID", v1}}, "",
       R"({"reset":false,"saved":[{"id":"b")"},
      {"from the first, by since, quoted", {}, "since=%22" + v1 + "%22&x=1", R"("deleted":["a"])"},
      {"from the current", {{"Last-Event-ID", v3}}, "", R"({"reset":false,"saved":[],"deleted":[]})"},
      {"from one never seen", {{"Last-Event-ID", std::string(32, '0')}}, "", R"({"reset":true,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto again = f.open(c.headers, c.query);
    ASSERT_NE(again, nullptr);
    const std::string block = again->Next();
    EXPECT_TRUE(block.starts_with("id: " + v3 + "\n")) << block;
    EXPECT_TRUE(has(block, c.want)) << block;
  }
  // The first stream and one for each of the four cases; none was ended, though `again` went out
  // of scope each time.
  EXPECT_EQ(f.feed.stats().open, 5u);
}

// Periodic reads that find the list's fingerprint unchanged read no todo;
// a change made elsewhere (here straight into storage, with nothing noted)
// gives another fingerprint and reaches the stream.
TEST(ListFeedTest, ReadsNoTodoWhileTheFingerprintIsUnchanged) {
  Fixture f;
  f.repo.UseFingerprints();
  f.repo.Put("a", "A");
  auto s = f.open();
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(has(s->Next(), R"("title":"A")"));
  // Taken after the first event, so the visit that produced it is already counted.
  const int visits = f.repo.Visits();
  // Five unchanged reads take about 100 ms at this interval. The limit stays well below the 30 s
  // after which the feed reads the rows regardless.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (f.feed.stats().unchanged < 5 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_GE(f.feed.stats().unchanged, 5u);
  EXPECT_EQ(f.repo.Visits(), visits);

  f.repo.Put("b", "B");
  EXPECT_TRUE(has(s->Next(), R"("title":"B")"));
}

TEST(ListFeedTest, ForgetsVersionsPastItsHistory) {
  Fixture f(ListFeed::Options{.history = 1});
  f.repo.Put("a", "A");
  auto s = f.open();
  (void)s->Next();
  const std::string v1 = f.listVersion();
  // Waiting for the event after each write makes A2 and A3 separate versions. Read together they
  // would be one change, and v1 would still be within a history of one.
  for (const char* title : {"A2", "A3"}) {
    f.repo.Put("a", title);
    f.feed.NoteWrite();
    (void)s->Next();
  }
  const std::string block = f.open({{"Last-Event-ID", v1}})->Next();
  EXPECT_TRUE(has(block, R"("reset":true)")) << block;
  // The first stream's opening event and the one for the client that came back from v1.
  EXPECT_EQ(f.feed.stats().resets, 2u);
}

TEST(ListFeedTest, StreamsPastTheCapAreRefusedUntilOneEnds) {
  Fixture f(ListFeed::Options{.max_streams = 1});
  auto s = f.open();
  ASSERT_NE(s, nullptr);
  (void)s->Next();
  http::Response refused;
  EXPECT_EQ(f.open({}, "", &refused), nullptr);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, "too many streams\n");
  ASSERT_NE(refused.headers.Get("Retry-After"), nullptr);
  s->End();
  s.reset();
  bool reopened = false;
  // The feed notices an ended stream only at its next recheck, so the place is free a little
  // later; this tries for about two seconds.
  for (int i = 0; i < 200 && !reopened; ++i) {
    reopened = f.open() != nullptr;
    if (!reopened) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reopened) << "the ended stream's place was never given back";
}

TEST(ListFeedTest, EndsStreamsOnDrainAndWhenTheirCredentialNoLongerHolds) {
  Fixture f;
  f.repo.Put("a", "A");
  // Atomic because the feed's thread runs the check while the test changes the answer.
  std::atomic<bool> allowed{true};
  auto guarded = f.open({}, "", nullptr, [&allowed] { return allowed.load(); });
  auto plain = f.open();
  (void)guarded->Next();
  (void)plain->Next();
  // Nothing notifies the feed; its periodic recheck has to find this.
  allowed = false;
  EXPECT_EQ(guarded->Next(), "event: end\ndata: {\"reason\":\"credential no longer valid\"}");
  EXPECT_TRUE(guarded->WaitEnded());
  EXPECT_FALSE(plain->Ended());

  f.feed.Drain();
  const std::string last = plain->Next();
  EXPECT_TRUE(last.starts_with("event: reconnect\nretry: ")) << last;
  EXPECT_TRUE(plain->WaitEnded());
  http::Response refused;
  EXPECT_EQ(f.open({}, "", &refused), nullptr);
  // The body tells a drain from the cap, which refuses with "too many streams".
  EXPECT_EQ(refused.body, "server shutting down\n");
}

TEST(ListFeedTest, AStreamOpenedWhileStorageIsDownStartsOnceItAnswers) {
  Fixture f;
  f.repo.Put("a", "A");
  f.repo.FailReads(true);
  auto s = f.open();
  // A second failure shows that the feed keeps trying while its one stream still waits for a first
  // event.
  for (int i = 0; i < 200 && f.feed.stats().read_errors < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_GE(f.feed.stats().read_errors, 2u) << "reads go on, once an interval";
  f.repo.FailReads(false);
  EXPECT_TRUE(has(s->Next(), R"("reset":true,"saved":[{"id":"a")"));
}

}  // namespace
}  // namespace quorrel::handler
