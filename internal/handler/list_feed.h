#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/http.h"
#include "internal/usecase/todo_usecase.h"

namespace quorrel::handler {

// Streams the list's changes as Server-Sent Events to every client that
// asks for them (GET /api/todos with Accept: text/event-stream).
//
// One thread per instance follows the list: while streams are open it
// reads the list every `poll_interval`, and soon after a write through this
// process (NoteWrite: at once with few streams open; with many, writes
// close together share one read, at most 50 ms apart with 10,000 streams),
// and sends what changed to every stream. A periodic read asks storage
// first for the list's fingerprint, which storage computes from the stored
// todos, and reads no todo while it is the one last read (for 30 s at
// most). Storage work thus depends on
// the list and the interval, never on the number of streams, and changes
// made through other instances or in the database directly arrive like the
// others. Each read is one consistent snapshot, so the versions a stream
// passes through are states the database committed, in the order it
// committed them.
//
// A version is named by the list's entity tag, the ETag a GET of the list
// carries, without its quotes: equal lists have equal names in every
// instance. Events:
//   id: <version>
//   data: {"reset":false,"saved":[todo,...],"deleted":["id",...]}
// the todos saved (in the form GET shows them) and the identifiers deleted
// since the stream's previous event. The first event brings the client
// from the version it names (Last-Event-ID, else the query parameter
// `since`) when the feed still knows the changes since it, else carries the
// whole list as "saved" with "reset":true. Comments (": keep-alive") keep
// quiet streams open every `heartbeat`; a first `retry:` field asks for a
// randomized reconnection delay. A stream ends with
//   event: reconnect   on Drain: come back later, or to another instance;
//   event: end         when the credential it was opened with no longer holds
// and otherwise when its client stops reading (Options::max_unsent).
//
// Thread-safe; share one instance. The destructor ends every stream.
class ListFeed {
 public:
  struct Options {
    std::chrono::milliseconds poll_interval{250};
    std::chrono::milliseconds heartbeat{15'000};
    // Streams open at once; past it, 503 with Retry-After.
    std::size_t max_streams = 1024;
    // Bytes of events a stream may have queued behind the one being written.
    std::size_t max_unsent = 4 * 1024 * 1024;
    // Versions whose changes are kept, for clients that come back.
    std::size_t history = 256;
    std::size_t history_bytes = 16 * 1024 * 1024;
    // How often streams' credentials are checked again, and streams whose
    // clients left are let go.
    std::chrono::milliseconds recheck{1'000};
    // The range of the reconnection delay each stream is told.
    std::chrono::milliseconds retry_min{1'000};
    std::chrono::milliseconds retry_max{5'000};
    // Told, once its event has been queued on every stream, how long ago
    // the oldest write through this process it carries ended.
    std::function<void(std::chrono::nanoseconds)> observe_delay{};
  };

  struct Stats {
    uint64_t open = 0;        // streams open now
    uint64_t opened = 0;      // streams opened since start
    uint64_t refused = 0;     // 503 for the cap or a drain
    uint64_t events = 0;      // events queued on streams (one per stream)
    uint64_t overruns = 0;    // streams closed for not reading
    uint64_t resets = 0;      // first events that carried the whole list
    uint64_t reads = 0;       // list reads
    uint64_t read_errors = 0; // list reads that failed
    uint64_t unchanged = 0;   // list reads that found its fingerprint unchanged, and read no todo
  };

  ListFeed(const usecase::TodoUseCase& use_case, Options options);
  ~ListFeed();
  ListFeed(const ListFeed&) = delete;
  ListFeed& operator=(const ListFeed&) = delete;

  // Whether `req` asks for the stream: a GET whose Accept lists
  // text/event-stream.
  static bool Wants(const platform::http::Request& req);

  // Answers `req` with a stream, or with 503 and Retry-After past the cap or
  // while draining. Never blocks on storage.
  void Open(platform::http::Response& res, const platform::http::Request& req);

  // A write through this process ended, whatever its outcome.
  void NoteWrite();

  // Ends every stream with a reconnect event and refuses new ones.
  void Drain();

  Stats stats() const;

 private:
  struct Item {
    std::string id{};
    std::string json{};
  };
  // The list as one read found it.
  struct Snapshot {
    std::string version{};
    std::vector<std::shared_ptr<const Item>> items{};  // in list order
    std::unordered_map<std::string_view, std::size_t> index{};  // by id
  };
  // What changed from one version to the next: saved items, deleted ids.
  struct Change {
    std::string from{};
    std::string to{};
    std::vector<std::shared_ptr<const Item>> saved{};
    std::vector<std::string> deleted{};
    std::size_t bytes = 0;
  };
  struct Subscriber {
    std::shared_ptr<platform::http::Stream> stream{};
    std::function<bool()> still_authorized{};
    std::shared_ptr<void> slot{};  // holds its place under the cap
  };
  struct Joiner {
    Subscriber sub{};
    std::string since{};
  };

  void run(std::stop_token stop);
  // Reads the list; the new snapshot, or nothing when the read failed or,
  // setting `unchanged`, found the fingerprint of current_. A read
  // `for_write` (one through this process) reads the rows without asking.
  std::optional<Snapshot> read(const std::stop_token& stop, bool for_write, bool& unchanged);
  // Moves to `next`, sending its change to every subscriber.
  void advance(Snapshot next, std::optional<std::chrono::steady_clock::time_point> write_at);
  void welcome(Joiner joiner);
  void heartbeat();
  void recheck();
  void endAll(std::string_view event);
  // The first event for a client at version `since`.
  std::shared_ptr<const std::string> firstEvent(std::string_view since);
  std::string retryField();
  // Sends `bytes` to every subscriber, dropping those whose streams ended;
  // returns to how many it went.
  uint64_t broadcast(const std::shared_ptr<const std::string>& bytes);

  const usecase::TodoUseCase& use_case_;
  const Options options_;

  mutable std::mutex mu_;
  std::condition_variable_any wake_;
  std::vector<Joiner> joining_;  // guarded by mu_
  // guarded by mu_: when the oldest write not yet read back ended, and
  // whether a read should come soon for writes noted since the last one.
  std::optional<std::chrono::steady_clock::time_point> written_at_;
  bool poked_ = false;
  bool draining_ = false;  // guarded by mu_
  bool drained_ = false;   // guarded by mu_: the streams were ended

  std::atomic<uint64_t> open_{0}, opened_{0}, refused_{0}, events_{0}, overruns_{0}, resets_{0}, reads_{0},
      read_errors_{0}, unchanged_{0};

  // The feed thread's own.
  std::vector<Subscriber> subscribers_;
  std::vector<Joiner> waiting_;  // joined before any read succeeded
  std::optional<Snapshot> current_;
  // Storage's fingerprint of current_, empty when it named none: a read
  // that finds it again visits no todo.
  std::string fingerprint_;
  std::chrono::steady_clock::time_point last_visit_{};  // when the last read of rows began
  std::deque<Change> history_;
  std::size_t history_bytes_ = 0;
  std::shared_ptr<const std::string> reset_event_;  // of current_, made when first needed
  std::mt19937_64 random_{std::random_device{}()};
  // Made once at start: the comment and the last event every stream shares.
  const std::shared_ptr<const std::string> heartbeat_bytes_;
  const std::shared_ptr<const std::string> end_bytes_;

  std::jthread thread_;  // last: it stops and joins first
};

}  // namespace quorrel::handler
