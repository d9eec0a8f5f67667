#pragma once

// Private to platform/http: the Stream a connection answers with.

#include <boost/asio.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/http/event_stream.h"

namespace quorrel::platform::http {

class Session;

// The queue between a stream's source, on any thread, and the connection
// that writes it, on its executor. The connection takes what is queued one
// write at a time; a write is posted to it when bytes arrive and none is due.
class SessionStream final : public Stream {
 public:
  SessionStream(std::weak_ptr<Session> session, boost::asio::any_io_executor executor, std::size_t max_unsent);

  bool Send(std::shared_ptr<const std::string> bytes) noexcept override;
  void End() noexcept override;
  bool Ended() const noexcept override;
  bool Overran() const noexcept override;

  // On the connection's executor: moves what is queued to `out` and
  // returns whether the stream ends after it. With nothing to take and no
  // end asked for, the next Send posts a write again.
  bool Take(std::vector<std::shared_ptr<const std::string>>& out);
  // The connection is gone, or going: the stream has ended, and nothing is
  // posted to the connection any more.
  void Detach() noexcept;

 private:
  // REQUIRES: mu_ held. Posts a write unless one is due.
  void wakeLocked() noexcept;

  const std::weak_ptr<Session> session_;
  const boost::asio::any_io_executor executor_;
  const std::size_t max_unsent_;

  mutable std::mutex mu_;
  std::deque<std::shared_ptr<const std::string>> queue_;  // guarded by mu_
  std::size_t unsent_ = 0;                                 // guarded by mu_: bytes in queue_
  bool ended_ = false;                                     // guarded by mu_
  bool end_asked_ = false;                                 // guarded by mu_
  bool overran_ = false;                                   // guarded by mu_
  bool due_ = false;  // guarded by mu_: a write is posted or in progress
};

}  // namespace quorrel::platform::http
