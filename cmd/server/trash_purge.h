#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/usecase/trash_usecase.h"

namespace quorrel::server {

// Purges the trash of entries past the retention, on a thread of its own:
// once at start, then every `every` (give or take a fifth, at random, so
// that instances sharing one database spread their purges). A purge that
// fails, the database being away, is simply made again next time. Every
// instance purges; purges of several at once are safe (TodoTrash::Purge).
// Stops, ending a purge in progress, when destroyed.
class TrashPurger {
 public:
  TrashPurger(const usecase::TrashUseCase& trash, std::chrono::milliseconds every);
  ~TrashPurger();
  TrashPurger(const TrashPurger&) = delete;
  TrashPurger& operator=(const TrashPurger&) = delete;

  // How often to purge for a retention: a tenth of it, from a second to ten
  // minutes, so that nothing outlives its retention by much more than a
  // tenth.
  static std::chrono::milliseconds IntervalFor(std::chrono::seconds retention);

 private:
  void loop(std::stop_token stop);

  const usecase::TrashUseCase& trash_;
  const std::chrono::milliseconds every_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: starts once the rest is built
};

}  // namespace quorrel::server
