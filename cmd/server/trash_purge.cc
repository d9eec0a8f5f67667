#include "cmd/server/trash_purge.h"

#include <algorithm>
#include <random>

#include "internal/base/context.h"
#include "internal/base/thread_name.h"

namespace quorrel::server {

namespace {

// A purge round that takes longer than this is given up, and made again
// next time.
constexpr auto kRoundBudget = std::chrono::minutes(1);

}  // namespace

std::chrono::milliseconds TrashPurger::IntervalFor(std::chrono::seconds retention) {
  const auto tenth = std::chrono::duration_cast<std::chrono::milliseconds>(retention) / 10;
  return std::clamp<std::chrono::milliseconds>(tenth, std::chrono::seconds(1), std::chrono::minutes(10));
}

TrashPurger::TrashPurger(const usecase::TrashUseCase& trash, std::chrono::milliseconds every)
    : trash_(trash), every_(every), thread_([this](std::stop_token stop) {
        base::NameThisThread("trash-purge");
        loop(std::move(stop));
      }) {}

TrashPurger::~TrashPurger() {
  thread_.request_stop();
  wake_.notify_all();
}

void TrashPurger::loop(std::stop_token stop) {
  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<int64_t> spread(every_.count() * 4 / 5, every_.count() * 6 / 5);
  while (!stop.stop_requested()) {
    {
      const base::Context ctx(stop, base::Context::Clock::now() + kRoundBudget);
      // A failure (the database away, a conflict run out of attempts) leaves
      // the entries for the next round.
      (void)trash_.PurgeExpired(ctx);
    }
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, stop, std::chrono::milliseconds(spread(random)), [] { return false; });
  }
}

}  // namespace quorrel::server
