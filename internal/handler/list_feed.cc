#include "internal/handler/list_feed.h"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "internal/base/ascii.h"
#include "internal/base/percent.h"
#include "internal/base/thread_name.h"
#include "internal/domain/todo_json.h"
#include "internal/platform/http/entity_tag.h"
#include "internal/platform/json/writer.h"

namespace quorrel::handler {

namespace http = platform::http;

namespace {

using Clock = std::chrono::steady_clock;

// A list read may take this long before it is abandoned and tried again.
constexpr auto kReadTimeout = std::chrono::seconds(10);
constexpr std::string_view kHeartbeat = ": keep-alive\n\n";
constexpr std::string_view kEndEvent = "event: end\ndata: {\"reason\":\"credential no longer valid\"}\n\n";
// The least time between two reads that writes through this process ask
// for, per stream open, and its most.
constexpr auto kWriteGapPerStream = std::chrono::microseconds(5);
constexpr auto kMaxWriteGap = std::chrono::milliseconds(50);
// The longest time without a read of the rows, whatever the fingerprint says.
constexpr auto kMaxUnread = std::chrono::seconds(30);

// The version named by a stream request, without quotes: Last-Event-ID,
// else `since` in the query.
std::string requestedVersion(const http::Request& req) {
  std::string_view v;
  std::string decoded;
  if (const std::string* last = req.headers.Get("Last-Event-ID")) {
    v = *last;
  } else {
    std::string_view query = req.raw_query;
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      if (!pair.starts_with("since=")) continue;
      auto value = base::PercentDecode(pair.substr(6));
      decoded = value ? std::move(*value) : std::string();
      v = decoded;
    }
  }
  while (!v.empty() && (v.front() == ' ' || v.front() == '"')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '"')) v.remove_suffix(1);
  // A version is 32 hexadecimal digits; anything else names none.
  if (v.size() != 32 || !std::all_of(v.begin(), v.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      })) {
    return {};
  }
  return std::string(v);
}

std::string versionOf(const std::string& tag) { return tag.size() >= 2 ? tag.substr(1, tag.size() - 2) : tag; }

// One event: `id:` and one line of data.
std::shared_ptr<const std::string> changeEvent(std::string_view version, bool reset,
                                               const std::vector<std::shared_ptr<const void>>& saved_json,
                                               const std::vector<std::string_view>& deleted) {
  std::size_t size = 64 + version.size();
  for (const auto& s : saved_json) size += static_cast<const std::string*>(s.get())->size() + 1;
  for (const auto& d : deleted) size += d.size() + 8;
  std::string out;
  out.reserve(size);
  out += "id: ";
  out += version;
  out += "\ndata: {\"reset\":";
  out += reset ? "true" : "false";
  out += ",\"saved\":[";
  bool first = true;
  for (const auto& s : saved_json) {
    if (!first) out += ',';
    first = false;
    out += *static_cast<const std::string*>(s.get());
  }
  out += "],\"deleted\":[";
  first = true;
  for (const auto& d : deleted) {
    if (!first) out += ',';
    first = false;
    platform::json::AppendString(out, d);
  }
  out += "]}\n\n";
  return std::make_shared<const std::string>(std::move(out));
}

}  // namespace

ListFeed::ListFeed(const usecase::TodoUseCase& use_case, Options options)
    : use_case_(use_case),
      options_(std::move(options)),
      heartbeat_bytes_(std::make_shared<const std::string>(kHeartbeat)),
      end_bytes_(std::make_shared<const std::string>(kEndEvent)),
      thread_([this](std::stop_token stop) {
        base::NameThisThread("list-feed");
        run(stop);
      }) {}

ListFeed::~ListFeed() {
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
  for (Subscriber& s : subscribers_) s.stream->End();
  for (Joiner& j : joining_) j.sub.stream->End();
}

bool ListFeed::Wants(const http::Request& req) {
  if (req.method != "GET") return false;
  const std::string* accept = req.headers.Get("Accept");
  if (accept == nullptr) return false;
  bool wants = false;
  std::string_view rest = *accept;
  while (!rest.empty() && !wants) {
    const std::size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    item = item.substr(0, item.find(';'));
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    wants = base::EqualsFold(item, "text/event-stream");
  }
  return wants;
}

void ListFeed::Open(http::Response& res, const http::Request& req) {
  // A whole second or more, at random, so that refused clients spread out.
  thread_local std::mt19937 random{std::random_device{}()};
  const auto refuse = [&](std::string_view why) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    res.headers.Set("Retry-After", std::to_string(1 + random() % 5));
    http::WriteError(res, 503, why);
  };
  {
    const std::lock_guard lock(mu_);
    if (draining_) return refuse("server shutting down");
  }
  // A place under the cap, held until the stream is gone (or never opens).
  uint64_t open = open_.load(std::memory_order_relaxed);
  do {
    if (open >= options_.max_streams) return refuse("too many streams");
  } while (!open_.compare_exchange_weak(open, open + 1, std::memory_order_relaxed));
  std::shared_ptr<void> slot(nullptr, [this](void*) { open_.fetch_sub(1, std::memory_order_relaxed); });

  res.status = 200;
  res.headers.Set("Content-Type", "text/event-stream");
  res.headers.Set("Cache-Control", "no-store");
  res.headers.Set("X-Accel-Buffering", "no");
  res.body.clear();
  res.parts.clear();
  auto body = std::make_shared<http::StreamBody>();
  body->max_unsent = options_.max_unsent;
  body->open = [this, slot = std::move(slot), since = requestedVersion(req),
                check = res.still_authorized](std::shared_ptr<http::Stream> stream) mutable {
    opened_.fetch_add(1, std::memory_order_relaxed);
    const std::lock_guard lock(mu_);
    if (drained_) {
      stream->End();
      return;
    }
    joining_.push_back(Joiner{.sub = Subscriber{.stream = std::move(stream),
                                                .still_authorized = std::move(check),
                                                .slot = std::move(slot)},
                              .since = std::move(since)});
    wake_.notify_all();
  };
  res.stream = std::move(body);
}

void ListFeed::NoteWrite() {
  if (open_.load(std::memory_order_relaxed) == 0) return;
  const std::lock_guard lock(mu_);
  poked_ = true;
  if (!written_at_) written_at_ = Clock::now();
  wake_.notify_all();
}

void ListFeed::Drain() {
  const std::lock_guard lock(mu_);
  draining_ = true;
  wake_.notify_all();
}

ListFeed::Stats ListFeed::stats() const {
  const auto get = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return Stats{.open = get(open_),
               .opened = get(opened_),
               .refused = get(refused_),
               .events = get(events_),
               .overruns = get(overruns_),
               .resets = get(resets_),
               .reads = get(reads_),
               .read_errors = get(read_errors_),
               .unchanged = get(unchanged_)};
}

void ListFeed::run(std::stop_token stop) {
  Clock::time_point next_read{};
  Clock::time_point last_read{};
  Clock::time_point next_heartbeat = Clock::now() + options_.heartbeat;
  Clock::time_point next_check = Clock::now() + options_.recheck;
  for (;;) {
    std::vector<Joiner> joining;
    std::optional<Clock::time_point> written_at;
    bool drain = false;
    bool read_now = false;
    bool for_write = false;
    {
      std::unique_lock lock(mu_);
      const auto following = [&] { return !subscribers_.empty() || !waiting_.empty(); };
      // Every event is written to every stream: with many streams open,
      // writes in quick succession share one read and one event, so that
      // the events a second stay within what the I/O threads can write.
      const Clock::time_point after_write =
          last_read + std::min<Clock::duration>(kMaxWriteGap, kWriteGapPerStream * subscribers_.size());
      // Without streams nothing is due but what wakes the feed.
      const auto due = [&] {
        const Clock::time_point now = Clock::now();
        return (draining_ && !drained_) || !joining_.empty() ||
               (following() && ((poked_ && now >= after_write) || now >= next_read || now >= next_heartbeat ||
                                now >= next_check));
      };
      while (!stop.stop_requested() && !due()) {
        if (!following()) {
          wake_.wait(lock, stop, due);
          continue;
        }
        const Clock::time_point until =
            std::min({next_heartbeat, next_check, poked_ ? std::min(next_read, after_write) : next_read});
        (void)wake_.wait_until(lock, stop, until, due);
      }
      if (stop.stop_requested()) return;
      if (draining_ && !drained_) {
        drained_ = true;
        drain = true;
      }
      joining.swap(joining_);
      const Clock::time_point now = Clock::now();
      // The first stream after a quiet spell starts from a fresh read; while
      // streams follow, the last read is at most an interval old.
      for_write = following() && poked_ && now >= after_write;
      read_now = (!joining.empty() && !following()) || for_write || (following() && now >= next_read);
      if (read_now || !following()) {
        written_at = written_at_;
        written_at_.reset();
        poked_ = false;
      }
    }
    if (drain) {
      for (Joiner& j : joining) subscribers_.push_back(std::move(j.sub));
      for (Joiner& j : waiting_) subscribers_.push_back(std::move(j.sub));
      waiting_.clear();
      endAll("reconnect");
      continue;
    }
    if (read_now) {
      last_read = Clock::now();
      next_read = last_read + options_.poll_interval;
      bool unchanged = false;
      if (auto next = read(stop, for_write, unchanged)) {
        advance(std::move(*next), written_at);
      } else if (!unchanged && written_at) {
        // Tried again after the interval; the write's delay counts from its end.
        const std::lock_guard lock(mu_);
        if (!written_at_) written_at_ = written_at;
      }
    }
    // Newcomers join after the change of this read has gone out, from the
    // version it reached: they miss nothing and see nothing twice. Without
    // any read yet (storage is down), they wait for one.
    if (current_) {
      for (Joiner& j : waiting_) welcome(std::move(j));
      waiting_.clear();
      for (Joiner& j : joining) welcome(std::move(j));
    } else {
      for (Joiner& j : joining) waiting_.push_back(std::move(j));
    }
    if (Clock::now() >= next_heartbeat) {
      next_heartbeat = Clock::now() + options_.heartbeat;
      heartbeat();
    }
    if (Clock::now() >= next_check) {
      next_check = Clock::now() + options_.recheck;
      recheck();
    }
  }
}

std::optional<ListFeed::Snapshot> ListFeed::read(const std::stop_token& stop, bool for_write, bool& unchanged) {
  reads_.fetch_add(1, std::memory_order_relaxed);
  Snapshot next;
  std::string body;
  body.push_back('[');
  const base::Context ctx(stop, Clock::now() + kReadTimeout);
  // Items whose form is unchanged are shared with the snapshot before.
  const port::TodoVisitor visit = [&](domain::Todo& todo) -> base::Status {
    auto item = std::make_shared<Item>();
    item->id = todo.id;
    domain::AppendTodoJSON(item->json, todo);
    if (body.size() > 1) body.push_back(',');
    body += item->json;
    std::shared_ptr<const Item> kept = item;
    if (current_) {
      if (auto it = current_->index.find(item->id); it != current_->index.end()) {
        const auto& old = current_->items[it->second];
        if (old->json == item->json) kept = old;
      }
    }
    next.items.push_back(std::move(kept));
    return {};
  };
  const Clock::time_point started = Clock::now();
  if (for_write) {
    // A write is surely a change: the rows at once, as they arrive, which
    // names no fingerprint.
    if (auto st = use_case_.VisitTodos(ctx, visit); !st) {
      read_errors_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    fingerprint_.clear();
  } else {
    // Without a list, or long after the last read of rows, no fingerprint
    // spares the rows: a change whose fingerprint was the one before (a
    // chance of about one in four billion) is seen within kMaxUnread.
    const bool must = !current_ || started - last_visit_ >= kMaxUnread;
    auto visited = use_case_.VisitTodosIfChanged(ctx, must ? std::string() : fingerprint_, visit);
    if (!visited) {
      read_errors_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (!visited->visited) {
      unchanged = true;
      unchanged_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    fingerprint_ = std::move(visited->fingerprint);
  }
  last_visit_ = started;
  body.append("]\n");
  // The same bytes as GET sends, so the same tag.
  next.version = versionOf(http::StrongEntityTag(body));
  next.index.reserve(next.items.size());
  for (std::size_t i = 0; i < next.items.size(); ++i) next.index.emplace(next.items[i]->id, i);
  return next;
}

void ListFeed::advance(Snapshot next, std::optional<Clock::time_point> write_at) {
  if (current_ && current_->version == next.version) return;
  if (!current_) {
    current_ = std::move(next);
    return;
  }
  Change change{.from = current_->version, .to = next.version};
  for (const auto& item : next.items) {
    const auto it = current_->index.find(item->id);
    if (it == current_->index.end() || current_->items[it->second] != item) {
      change.saved.push_back(item);
      change.bytes += item->json.size() + item->id.size() + 64;
    }
  }
  for (const auto& item : current_->items) {
    if (!next.index.contains(item->id)) {
      change.deleted.push_back(item->id);
      change.bytes += item->id.size() + 32;
    }
  }
  std::vector<std::shared_ptr<const void>> saved;
  saved.reserve(change.saved.size());
  for (const auto& item : change.saved) saved.emplace_back(item, &item->json);
  const std::vector<std::string_view> deleted(change.deleted.begin(), change.deleted.end());
  const auto event = changeEvent(next.version, false, saved, deleted);

  current_ = std::move(next);
  reset_event_.reset();
  history_bytes_ += change.bytes;
  history_.push_back(std::move(change));
  while (!history_.empty() && (history_.size() > options_.history || history_bytes_ > options_.history_bytes)) {
    history_bytes_ -= history_.front().bytes;
    history_.pop_front();
  }
  events_.fetch_add(broadcast(event), std::memory_order_relaxed);
  if (write_at && options_.observe_delay) options_.observe_delay(Clock::now() - *write_at);
}

std::shared_ptr<const std::string> ListFeed::firstEvent(std::string_view since) {
  const Snapshot& now = *current_;
  if (!since.empty()) {
    if (since == now.version) return changeEvent(now.version, false, {}, {});
    // The newest change that left `since`; every change after it, the
    // latest of each todo winning.
    std::size_t from = history_.size();
    for (std::size_t i = history_.size(); i-- > 0;) {
      if (history_[i].from == since) {
        from = i;
        break;
      }
    }
    if (from < history_.size()) {
      std::unordered_set<std::string_view> touched;
      for (std::size_t i = from; i < history_.size(); ++i) {
        for (const auto& item : history_[i].saved) touched.insert(item->id);
        for (const auto& id : history_[i].deleted) touched.insert(id);
      }
      std::vector<std::shared_ptr<const void>> saved;
      std::vector<std::string_view> deleted;
      for (const auto& item : now.items) {
        if (touched.contains(item->id)) saved.emplace_back(item, &item->json);
      }
      for (const std::string_view id : touched) {
        if (!now.index.contains(id)) deleted.push_back(id);
      }
      std::sort(deleted.begin(), deleted.end());
      return changeEvent(now.version, false, saved, deleted);
    }
  }
  resets_.fetch_add(1, std::memory_order_relaxed);
  if (reset_event_ == nullptr) {
    std::vector<std::shared_ptr<const void>> saved;
    saved.reserve(now.items.size());
    for (const auto& item : now.items) saved.emplace_back(item, &item->json);
    reset_event_ = changeEvent(now.version, true, saved, {});
  }
  return reset_event_;
}

std::string ListFeed::retryField() {
  const auto lo = static_cast<uint64_t>(options_.retry_min.count());
  const auto hi = static_cast<uint64_t>(std::max(options_.retry_max, options_.retry_min).count());
  return "retry: " + std::to_string(lo + random_() % (hi - lo + 1)) + "\n";
}

void ListFeed::welcome(Joiner joiner) {
  http::Stream& stream = *joiner.sub.stream;
  if (!stream.Send(std::make_shared<const std::string>(retryField() + "\n")) || !stream.Send(firstEvent(joiner.since))) {
    if (stream.Overran()) overruns_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  events_.fetch_add(1, std::memory_order_relaxed);
  subscribers_.push_back(std::move(joiner.sub));
}

uint64_t ListFeed::broadcast(const std::shared_ptr<const std::string>& bytes) {
  uint64_t sent = 0;
  std::erase_if(subscribers_, [&](Subscriber& s) {
    if (s.stream->Send(bytes)) {
      ++sent;
      return false;
    }
    if (s.stream->Overran()) overruns_.fetch_add(1, std::memory_order_relaxed);
    return true;
  });
  return sent;
}

void ListFeed::heartbeat() { (void)broadcast(heartbeat_bytes_); }

void ListFeed::recheck() {
  std::erase_if(subscribers_, [this](Subscriber& s) {
    // A stream whose client left gives its place under the cap back here,
    // if no event found it gone first.
    if (s.stream->Ended()) return true;
    if (!s.still_authorized || s.still_authorized()) return false;
    (void)s.stream->Send(end_bytes_);
    s.stream->End();
    return true;
  });
}

void ListFeed::endAll(std::string_view event) {
  for (Subscriber& s : subscribers_) {
    std::string bytes = "event: ";
    bytes += event;
    bytes += '\n';
    bytes += retryField();
    bytes += "data: {}\n\n";
    (void)s.stream->Send(std::make_shared<const std::string>(std::move(bytes)));
    s.stream->End();
  }
  subscribers_.clear();
}

}  // namespace quorrel::handler
