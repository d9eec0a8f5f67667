/*
 * Formats each finished request as a text line and gathers the lines in per-thread buffers until
 * they are written out in batches. A request thread borrows its own buffer through an atomic
 * pointer, appends, and hands it back. The flusher thread borrows the same buffers in turn to
 * empty them, and a full buffer is written by the request thread itself. One mutex covers both the
 * buffer list and the output, and must not be waited for while a buffer is held.
 */
#include "cmd/server/access_log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>

#include "internal/base/thread_name.h"

namespace quorrel::server {

namespace {

// Starts at 1 because 0 is the thread-local owner value meaning no log yet.
std::atomic<uint64_t> next_log_id{1};

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to write: lines are dropped, requests go on
    // A write may take only part of the text, so the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

void appendNumber(std::string& out, uint64_t value) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// "[14/Dec/2026:16:18:35 +0100]", formatted once a second per thread.
void appendTime(std::string& out, std::chrono::system_clock::time_point at) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t shown_at = -1;
  thread_local char shown[40];
  thread_local std::size_t shown_length = 0;
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  if (t != shown_at) {
    std::tm tm{};
    localtime_r(&t, &tm);
    // Minutes east of UTC; the sign is split off so that the division stays positive. An offset of
    // -12600 seconds gives -210, printed as "-0330".
    const long offset = tm.tm_gmtoff / 60;
    const long abs_offset = offset < 0 ? -offset : offset;
    const int n = std::snprintf(shown, sizeof shown, "[%02d/%s/%04d:%02d:%02d:%02d %c%02ld%02ld]", tm.tm_mday,
                                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                                offset < 0 ? '-' : '+', abs_offset / 60, abs_offset % 60);
    shown_length = n > 0 ? static_cast<std::size_t>(n) : 0;
    shown_at = t;
  }
  out.append(shown, shown_length);
}

// With `space`, a space is escaped too, for a field that ends at one.
void appendEscaped(std::string& out, std::string_view text, bool space = false) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char c : text) {
    // Unsigned, so that bytes from 0x80 up give a valid index into kHex where char is signed.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f || c == '"' || c == '\\' || (space && c == ' ')) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
}

}  // namespace

void AccessLog::AppendLine(std::string& out, const platform::http::RequestRecord& record) {
  out += record.remote.empty() ? std::string_view("-") : record.remote;
  out += " - ";
  if (record.user.empty()) {
    out += '-';
  } else {
    appendEscaped(out, record.user, true);
  }
  out += ' ';
  appendTime(out, record.start);
  if (record.method.empty()) {
    out += " \"-\" ";  // refused before its request line was read
  } else {
    out += " \"";
    appendEscaped(out, record.method);
    out += ' ';
    // Without a '?', find returns npos and the whole target is kept.
    appendEscaped(out, record.target.substr(0, record.target.find('?')));
    out += record.version == 10 ? " HTTP/1.0\" " : " HTTP/1.1\" ";
  }
  appendNumber(out, static_cast<uint64_t>(record.status == 0 ? 499 : record.status));
  out += ' ';
  appendNumber(out, record.response_bytes);
  out += ' ';
  // Seconds with microseconds.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(record.duration).count();
  const uint64_t us = micros > 0 ? static_cast<uint64_t>(micros) : 0;
  appendNumber(out, us / 1000000);
  char frac[8];
  // Padded to six digits: 2000512 microseconds become "2" and ".000512". The point, the digits and
  // the terminator fill frac exactly.
  std::snprintf(frac, sizeof frac, ".%06u", static_cast<unsigned>(us % 1000000));
  out += frac;
  out += '\n';
}

// flusher_ is declared last, so its thread starts only after the members it uses are built.
AccessLog::AccessLog(std::function<void(std::string_view)> write)
    : write_(write ? std::move(write) : writeStderr),
      id_(next_log_id.fetch_add(1, std::memory_order_relaxed)),
      flusher_([this](std::stop_token stop) {
        base::NameThisThread("access-log");
        run(std::move(stop));
      }) {}

AccessLog::~AccessLog() {
  flusher_.request_stop();
  flusher_.join();
  // run returns on a stop request without flushing, so the last lines are written here, after the
  // join.
  Flush();
}

AccessLog::Buffer& AccessLog::threadBuffer() {
  thread_local uint64_t owner = 0;
  thread_local Buffer* buffer = nullptr;
  // Ids are compared, not addresses, since a later log may occupy the address of a destroyed one.
  if (owner != id_) {
    auto fresh = std::make_unique<Buffer>();
    fresh->storage.reserve(kFlushBytes + 1024);
    fresh->lines.store(&fresh->storage, std::memory_order_release);
    buffer = fresh.get();
    std::lock_guard lock(mu_);
    buffers_.push_back(std::move(fresh));
    // Set last: if push_back throws, the next call makes a new buffer instead of using a freed
    // one.
    owner = id_;
  }
  return *buffer;
}

// Waits out the other party's brief hold: the flusher holds a buffer only to
// move its text out, the owner only to append one line.
std::string* AccessLog::take(Buffer& buffer) noexcept {
  for (;;) {
    // Null means the other party holds the text. Acquire pairs with the release store that hands
    // it back, making its changes visible.
    if (std::string* lines = buffer.lines.exchange(nullptr, std::memory_order_acquire)) return lines;
    std::this_thread::yield();
  }
}

void AccessLog::OnRequestEnd(const platform::http::RequestRecord& record) noexcept {
  try {
    Buffer& buffer = threadBuffer();
    std::string* lines = take(buffer);
    AppendLine(*lines, record);
    if (lines->size() < kFlushBytes) {
      buffer.lines.store(lines, std::memory_order_release);
      return;
    }
    std::string full;
    full.reserve(kFlushBytes + 1024);
    full.swap(*lines);
    // Handed back before mu_ is locked: Flush holds mu_ while it waits in take, so keeping the
    // buffer here could deadlock both threads.
    buffer.lines.store(lines, std::memory_order_release);
    std::lock_guard lock(mu_);
    write_(full);
  } catch (...) {
    // Out of memory: the line is lost, the request is not.
  }
}

void AccessLog::drain(Buffer& buffer, std::string& into) {
  std::string* lines = take(buffer);
  into.append(*lines);
  lines->clear();
  buffer.lines.store(lines, std::memory_order_release);
}

void AccessLog::Flush() {
  // Held through the write, so batches never interleave; write_ must therefore not call Flush on
  // this log.
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& buffer : buffers_) drain(*buffer, out);
  if (!out.empty()) write_(out);
}

void AccessLog::run(std::stop_token stop) {
  std::mutex sleep_mu;
  for (;;) {
    {
      std::unique_lock lock(sleep_mu);
      // The predicate is always false, so only the timeout or a stop request ends the wait, not a
      // spurious wake-up.
      wake_.wait_for(lock, stop, kFlushEvery, [] { return false; });
    }
    if (stop.stop_requested()) return;
    Flush();
  }
}

}  // namespace quorrel::server
