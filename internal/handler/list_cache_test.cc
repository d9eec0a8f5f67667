#include "internal/handler/list_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace quorrel::handler {
namespace {

using std::chrono::milliseconds;

// A clock the test moves by hand.
struct ManualClock {
  ListCache::Clock::time_point now{};
  std::function<ListCache::Clock::time_point()> fn() {
    return [this] { return now; };
  }
};

struct Counted {
  int loads = 0;
  ListCache::Loader loader(std::string body) {
    return [this, body]() -> base::Result<ListCache::Entry> {
      ++loads;
      return ListCache::Entry{.body = body, .tag = "\"" + body + "\""};
    };
  }
};

TEST(ListCacheTest, KeepsAnEntryForItsAgeAndUntilAWrite) {
  ManualClock clock;
  ListCache cache(milliseconds(1000), 1, clock.fn());
  Counted c;
  const auto ctx = base::Context::Background();

  auto e = cache.Get(ctx, c.loader("a"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->body, "a");
  clock.now += milliseconds(999);
  EXPECT_EQ((*cache.Get(ctx, c.loader("b")))->body, "a");
  EXPECT_EQ(c.loads, 1);

  clock.now += milliseconds(1);
  EXPECT_EQ((*cache.Get(ctx, c.loader("b")))->body, "b");
  EXPECT_EQ(c.loads, 2);

  cache.Invalidate();
  EXPECT_EQ((*cache.Get(ctx, c.loader("c")))->body, "c");
  EXPECT_EQ(c.loads, 3);

  // Load always reads, and what it reads serves Get.
  EXPECT_EQ((*cache.Load(ctx, c.loader("d")))->body, "d");
  EXPECT_EQ((*cache.Get(ctx, c.loader("e")))->body, "d");
  EXPECT_EQ(c.loads, 4);
}

TEST(ListCacheTest, ReadsOfAnUnchangedListShareOneEntry) {
  ManualClock clock;
  ListCache cache(milliseconds(1000), 1, clock.fn());
  Counted c;
  const auto ctx = base::Context::Background();
  const auto first = cache.Get(ctx, c.loader("a"));
  ASSERT_TRUE(first.has_value());
  // Aged out, written to, or read again: the same bytes keep the first entry,
  // and with it whatever was made from it.
  clock.now += milliseconds(1000);
  EXPECT_EQ(*cache.Get(ctx, c.loader("a")), *first);
  cache.Invalidate();
  EXPECT_EQ(*cache.Get(ctx, c.loader("a")), *first);
  EXPECT_EQ(*cache.Load(ctx, c.loader("a")), *first);
  EXPECT_EQ(c.loads, 4);
  EXPECT_NE(*cache.Load(ctx, c.loader("b")), *first);
}

TEST(ListCacheTest, AReadOverlappingAWriteIsNotKept) {
  ManualClock clock;
  ListCache cache(milliseconds(1000), 1, clock.fn());
  int loads = 0;
  const auto ctx = base::Context::Background();
  // The write is noted while the read is under way: the read may have missed it.
  auto e = cache.Load(ctx, [&]() -> base::Result<ListCache::Entry> {
    ++loads;
    cache.Invalidate();
    return ListCache::Entry{.body = "old", .tag = "\"old\""};
  });
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((*e)->body, "old");
  EXPECT_EQ((*cache.Get(ctx, [&]() -> base::Result<ListCache::Entry> {
               ++loads;
               return ListCache::Entry{.body = "new", .tag = "\"new\""};
             }))->body,
            "new");
  EXPECT_EQ(loads, 2);
}

TEST(ListCacheTest, FailedLoadsAreNotKept) {
  ListCache cache(milliseconds(1000));
  const auto ctx = base::Context::Background();
  auto failed = cache.Get(ctx, []() -> base::Result<ListCache::Entry> { return std::unexpected(base::Internal("down")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "down");
  Counted c;
  EXPECT_EQ((*cache.Get(ctx, c.loader("a")))->body, "a");
  EXPECT_EQ(c.loads, 1);
}

// A loader that throws (bad_alloc while building a large list) must not leave
// the next callers waiting for a read that no one is doing.
TEST(ListCacheTest, ALoaderThatThrowsLetsTheNextCallerRead) {
  ListCache cache(std::chrono::hours(1));
  EXPECT_THROW((void)cache.Get(base::Context::Background(),
                               []() -> base::Result<ListCache::Entry> { throw std::bad_alloc(); }),
               std::bad_alloc);
  cache.Invalidate();
  base::CancelScope scope(milliseconds(500));
  Counted c;
  auto e = cache.Get(scope.ctx(), c.loader("a"));
  ASSERT_TRUE(e.has_value()) << e.error().text();
  EXPECT_EQ((*e)->body, "a");
  EXPECT_EQ(c.loads, 1);
}

// Many callers at once after a write: one reads the list, the others wait for
// its entry instead of reading too.
TEST(ListCacheTest, ConcurrentCallersShareOneRead) {
  ListCache cache(std::chrono::hours(1));
  std::atomic<int> loads = 0;
  constexpr int kCallers = 8;
  std::latch start(kCallers);
  std::vector<std::thread> threads;
  std::atomic<int> served = 0;
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      auto e = cache.Get(base::Context::Background(), [&]() -> base::Result<ListCache::Entry> {
        ++loads;
        std::this_thread::sleep_for(milliseconds(50));
        return ListCache::Entry{.body = "a", .tag = "\"a\""};
      });
      if (e && (*e)->body == "a") ++served;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(served.load(), kCallers);
  EXPECT_EQ(loads.load(), 1);
}

// Callers that must see the list as it is share a read only when it began
// after they asked: those arriving during a read wait and share the next.
TEST(ListCacheTest, CallersOfLoadShareOnlyAReadThatBeganAfterThem) {
  ListCache cache(std::chrono::hours(1));
  const auto ctx = base::Context::Background();
  std::atomic<int> loads = 0;
  std::latch loading(1);
  std::latch release(1);
  std::string first;
  std::thread early([&] {
    first = (*cache.Load(ctx, [&]() -> base::Result<ListCache::Entry> {
              ++loads;
              loading.count_down();
              release.wait();
              return ListCache::Entry{.body = "old", .tag = "\"old\""};
            }))->body;
  });
  loading.wait();
  constexpr int kLate = 4;
  std::vector<std::thread> late;
  std::atomic<int> saw_new = 0;
  std::latch arrived(kLate);
  for (int i = 0; i < kLate; ++i) {
    late.emplace_back([&] {
      arrived.count_down();
      auto e = cache.Load(ctx, [&]() -> base::Result<ListCache::Entry> {
        ++loads;
        std::this_thread::sleep_for(milliseconds(20));
        return ListCache::Entry{.body = "new", .tag = "\"new\""};
      });
      if (e && (*e)->body == "new") ++saw_new;
    });
  }
  arrived.wait();
  std::this_thread::sleep_for(milliseconds(50));  // from their arrival into the wait
  release.count_down();
  early.join();
  for (std::thread& t : late) t.join();
  EXPECT_EQ(first, "old");
  EXPECT_EQ(saw_new.load(), kLate);
  EXPECT_EQ(loads.load(), 2);

  // A read that throws still ends: the next caller reads again.
  EXPECT_THROW((void)cache.Load(ctx, []() -> base::Result<ListCache::Entry> { throw std::bad_alloc(); }),
               std::bad_alloc);
  Counted c;
  EXPECT_EQ((*cache.Load(ctx, c.loader("after")))->body, "after");
}

// With room for two, a caller that arrives during a read begins its own;
// once both run, later callers wait and share the next read to begin, never
// one that began before them; a read that ends after a newer one keeps
// nothing over it.
TEST(ListCacheTest, LoadsOverlapUpToTheLimit) {
  ListCache cache(std::chrono::hours(1), 2);
  const auto ctx = base::Context::Background();
  const auto blocked = [](std::string body, std::latch& loading, std::latch& release) {
    return [body, &loading, &release]() -> base::Result<ListCache::Entry> {
      loading.count_down();
      release.wait();
      return ListCache::Entry{.body = body, .tag = "\"" + body + "\""};
    };
  };
  std::latch a_loading(1), a_release(1), b_loading(1), b_release(1);
  std::string a, b;
  std::thread first([&] { a = (*cache.Load(ctx, blocked("a", a_loading, a_release)))->body; });
  a_loading.wait();
  std::thread second([&] { b = (*cache.Load(ctx, blocked("b", b_loading, b_release)))->body; });
  b_loading.wait();  // two reads at once

  std::atomic<int> late_loads = 0;
  std::vector<std::string> late_bodies(3);
  std::vector<std::thread> late;
  std::latch arrived(static_cast<std::ptrdiff_t>(late_bodies.size()));
  for (std::string& body : late_bodies) {
    late.emplace_back([&] {
      arrived.count_down();
      auto e = cache.Load(ctx, [&]() -> base::Result<ListCache::Entry> {
        ++late_loads;
        return ListCache::Entry{.body = "c", .tag = "\"c\""};
      });
      body = e ? (*e)->body : e.error().text();
    });
  }
  arrived.wait();
  std::this_thread::sleep_for(milliseconds(50));  // the late callers wait
  EXPECT_EQ(late_loads.load(), 0);
  b_release.count_down();
  second.join();
  for (std::thread& t : late) t.join();
  EXPECT_EQ(b, "b");
  EXPECT_EQ(late_loads.load(), 1);
  for (const std::string& body : late_bodies) EXPECT_EQ(body, "c");

  a_release.count_down();
  first.join();
  EXPECT_EQ(a, "a");
  Counted c;
  EXPECT_EQ((*cache.Get(ctx, c.loader("unused")))->body, "c");
  EXPECT_EQ(c.loads, 0);
}

// Callers waiting for the next read that leave with their contexts take
// nothing from those still waiting, the one that was to begin the read
// included: another begins it, once.
TEST(ListCacheTest, CallersThatLeaveWhileWaitingForTheNextReadLeaveItToTheOthers) {
  ListCache cache(std::chrono::hours(1), 1);
  const auto ctx = base::Context::Background();
  std::latch loading(1), release(1);
  std::thread holder([&] {
    (void)cache.Load(ctx, [&]() -> base::Result<ListCache::Entry> {
      loading.count_down();
      release.wait();
      return ListCache::Entry{.body = "a", .tag = "\"a\""};
    });
  });
  loading.wait();  // the only read slot is taken
  std::atomic<int> loads = 0;
  const ListCache::Loader next = [&]() -> base::Result<ListCache::Entry> {
    ++loads;
    return ListCache::Entry{.body = "b", .tag = "\"b\""};
  };
  const auto leaving = [&] {
    base::CancelScope scope(milliseconds(100));
    auto e = cache.Load(scope.ctx(), next);
    return !e.has_value() && base::Is(e.error(), base::ErrDeadlineExceeded());
  };
  // The first to wait would begin the next read; one more leaves among
  // those that stay.
  std::atomic<int> left = 0;
  std::thread first([&] { left += leaving() ? 1 : 0; });
  std::this_thread::sleep_for(milliseconds(20));
  std::vector<std::string> bodies(3);
  std::vector<std::thread> staying;
  for (std::string& body : bodies) {
    staying.emplace_back([&] {
      auto e = cache.Load(ctx, next);
      body = e ? (*e)->body : e.error().text();
    });
  }
  std::thread also([&] { left += leaving() ? 1 : 0; });
  first.join();
  also.join();
  EXPECT_EQ(left.load(), 2);
  EXPECT_EQ(loads.load(), 0);
  release.count_down();
  holder.join();
  for (std::thread& t : staying) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (const std::string& body : bodies) EXPECT_EQ(body, "b");
}

TEST(ListCacheTest, AWaiterStopsWithItsContext) {
  ListCache cache(std::chrono::hours(1));
  std::latch loading(1);
  std::latch release(1);
  std::thread loader([&] {
    (void)cache.Get(base::Context::Background(), [&]() -> base::Result<ListCache::Entry> {
      loading.count_down();
      release.wait();
      return ListCache::Entry{.body = "a", .tag = "\"a\""};
    });
  });
  loading.wait();
  base::CancelScope scope(milliseconds(20));
  auto e = cache.Get(scope.ctx(), []() -> base::Result<ListCache::Entry> { return ListCache::Entry{}; });
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(base::Is(e.error(), base::ErrDeadlineExceeded()));
  release.count_down();
  loader.join();
}

// A caller that waits for a read begun before a write it comes after does
// not take that read's entry: it reads the list again.
TEST(ListCacheTest, CallersWaitingForAReadAWriteOvertookReadAgain) {
  ListCache cache(std::chrono::hours(1));
  std::latch loading(1);
  std::latch release(1);
  std::thread first([&] {
    auto e = cache.Get(base::Context::Background(), [&]() -> base::Result<ListCache::Entry> {
      loading.count_down();
      release.wait();
      return ListCache::Entry{.body = "old", .tag = "\"old\""};
    });
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)->body, "old");
  });
  loading.wait();
  cache.Invalidate();
  std::atomic<int> loads = 0;
  std::vector<std::thread> later;
  for (int i = 0; i < 4; ++i) {
    later.emplace_back([&] {
      auto e = cache.Get(base::Context::Background(), [&]() -> base::Result<ListCache::Entry> {
        ++loads;
        return ListCache::Entry{.body = "new", .tag = "\"new\""};
      });
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ((*e)->body, "new");
    });
  }
  std::this_thread::sleep_for(milliseconds(50));  // most of them now wait for the first read
  release.count_down();
  first.join();
  for (std::thread& t : later) t.join();
  EXPECT_EQ(loads.load(), 1);  // one read after the write, shared
}

}  // namespace
}  // namespace quorrel::handler
