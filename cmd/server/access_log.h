#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/http/observer.h"

namespace quorrel::server {

// Writes one line per request, in the common log format followed by the
// duration in seconds:
//   127.0.0.1:50312 - - [14/Dec/2026:16:18:35 +0100] "GET /api/todos HTTP/1.1" 200 1234 0.000512
// with the name its credential gave (Response::user; "-" for none) in the
// third field, the local time at which the request had been read, the path without
// its query (a query may carry secrets, and no header is ever written),
// the status (499 when the client left before its answer; "-" stands for
// the request of one refused unread) and the bytes of
// the response body. Bytes of the path outside printable ASCII, and '"' and
// '\', are written as \xHH, so that a line is always one line.
//
// Lines are gathered per thread and written by a thread of their own every
// kFlushEvery, or at once by the requesting thread when its buffer holds
// kFlushBytes; a request takes no lock and makes no system call otherwise.
// Lines of different threads may appear out of order by up to one period.
// Destroying the log writes what is left. Thread-safe.
class AccessLog final : public platform::http::RequestObserver {
 public:
  static constexpr std::chrono::milliseconds kFlushEvery{200};
  static constexpr std::size_t kFlushBytes = 32 * 1024;

  // `write` receives whole lines, one or more at a time; by default
  // standard error.
  explicit AccessLog(std::function<void(std::string_view)> write = {});
  ~AccessLog() override;
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void OnRequestStart() noexcept override {}
  void OnRequestEnd(const platform::http::RequestRecord& record) noexcept override;
  // Writes what every thread has gathered.
  void Flush();

  // The line of `record`, line feed included.
  static void AppendLine(std::string& out, const platform::http::RequestRecord& record);

 private:
  // A thread's lines. The owner takes `lines` by exchanging it with null
  // while it appends; the flusher does the same to take the text out.
  struct Buffer {
    std::atomic<std::string*> lines{nullptr};
    std::string storage;
  };
  Buffer& threadBuffer();
  std::string* take(Buffer& buffer) noexcept;
  void drain(Buffer& buffer, std::string& into);
  void run(std::stop_token stop);

  std::function<void(std::string_view)> write_;
  const uint64_t id_;  // tells this log's thread buffers from an earlier log's
  std::mutex mu_;      // guards buffers_ and writing
  std::vector<std::unique_ptr<Buffer>> buffers_;
  std::condition_variable_any wake_;
  std::jthread flusher_;
};

}  // namespace quorrel::server
