#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace quorrel::server {

// Turns SIGHUP into a reload of the files the service reads at start-up
// (credentials, certificates). Each reloader reads its files again and
// either takes the new content whole or fails and keeps what it has; on
// every SIGHUP all of them run in the order added, on a thread of this
// object's, and each outcome is logged as one line:
//   Reloaded <name>
//   Reload of <name> failed, kept the previous one: <error>
// The error must name the file, never quote a secret.
//
// Installed only when some reloadable setting is on: otherwise SIGHUP keeps
// its default action.
class ReloadSignal {
 public:
  using Reloader = std::function<base::Status()>;

  // Blocks SIGHUP in the calling thread, so that threads started from it
  // later inherit the block and the signal reaches only the thread this
  // starts. Call before starting other threads. `log` receives each line;
  // by default base::LogLine.
  [[nodiscard]] static base::Result<std::unique_ptr<ReloadSignal>> Install(
      std::function<void(std::string_view)> log = {});
  // Stops watching; SIGHUP stays blocked.
  ~ReloadSignal();
  ReloadSignal(const ReloadSignal&) = delete;
  ReloadSignal& operator=(const ReloadSignal&) = delete;

  // Runs `reload` on every SIGHUP from now on. Whatever it uses must
  // outlive this object, or be removed first by destroying this object.
  void Add(std::string name, Reloader reload);

  // Runs every reloader now, as a SIGHUP does.
  void ReloadAll();

 private:
  explicit ReloadSignal(std::function<void(std::string_view)> log);
  void run(std::stop_token stop);

  std::function<void(std::string_view)> log_;
  std::mutex mu_;  // guards reloaders_, and runs them one at a time
  std::vector<std::pair<std::string, Reloader>> reloaders_;
  std::jthread thread_;
};

}  // namespace quorrel::server
