#include "internal/platform/http/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <future>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorrel::platform::http {
namespace {

// Two threads hand a turn back and forth: a wake-up lost while its waiter
// goes to sleep hangs the test, one taken twice lets a thread run out of turn.
TEST(WakeupTest, EveryWakeIsTakenOnceAcrossSpinAndSleep) {
  constexpr int kRounds = 20000;
  Wakeup ping;
  Wakeup pong;
  int turns = 0;  // written by each thread on its turn only
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.Wait();
      ++turns;
      // Every 64th round the waker dawdles, so that the waiter goes to sleep.
      if (i % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      pong.Wake();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Wake();
    pong.Wait();
    ++turns;
  }
  other.join();
  EXPECT_EQ(turns, 2 * kRounds);
}

TEST(WorkerPoolTest, RunsEveryTaskPostedFromManyThreads) {
  std::atomic<int> ran = 0;
  {
    WorkerPool pool(8, 2);
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t) {
      posters.emplace_back([&pool, &ran, t] {
        for (int i = 0; i < 5000; ++i) pool.Post([&ran] { ran.fetch_add(1); }, (i + t) % 3 != 0);
      });
    }
    for (auto& p : posters) p.join();
    pool.Join();
  }
  EXPECT_EQ(ran.load(), 20000);
}

// Its threads carry the pool's name and their number, so that ps and top
// tell them apart; the kernel keeps 15 bytes of a name.
TEST(WorkerPoolTest, NamesItsThreads) {
  const auto names = [](std::string_view name, int threads) {
    std::mutex mu;
    std::set<std::string> out;
    WorkerPool pool(static_cast<std::size_t>(threads), 0, name);
    std::latch all(threads);
    for (int i = 0; i < threads; ++i) {
      pool.Post(
          [&] {
            std::array<char, 16> text{};
            pthread_getname_np(pthread_self(), text.data(), text.size());
            {
              std::lock_guard lock(mu);
              out.insert(text.data());
            }
            all.arrive_and_wait();  // each task holds its worker: one task per thread
          },
          true);
    }
    pool.Join();
    return out;
  };
  EXPECT_EQ(names("w", 2), (std::set<std::string>{"w-0", "w-1"}));
  EXPECT_EQ(names("abcdefghijkl-work", 2), (std::set<std::string>{"abcdefghijkl-wo"}));
}

// Writes stalled on the database hold at most the workers not kept for
// reads; a read posted after them runs meanwhile.
TEST(WorkerPoolTest, StalledWritesLeaveTheReservedWorkersToReads) {
  WorkerPool pool(4, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> writing = 0;
  std::atomic<int> most_writing = 0;
  std::latch three_writing(3);
  for (int i = 0; i < 6; ++i) {
    pool.Post(
        [&, released] {
          const int now = writing.fetch_add(1) + 1;
          int seen = most_writing.load();
          while (now > seen && !most_writing.compare_exchange_weak(seen, now)) {
          }
          three_writing.count_down();
          released.wait();
          writing.fetch_sub(1);
        },
        false);
  }
  three_writing.wait();
  std::promise<void> read;
  pool.Post([&read] { read.set_value(); }, true);
  read.get_future().wait();  // hangs if the read waited behind the writes
  EXPECT_EQ(writing.load(), 3);
  release.set_value();
  pool.Join();
  EXPECT_EQ(most_writing.load(), 3);
}

}  // namespace
}  // namespace quorrel::platform::http
