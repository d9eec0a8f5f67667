#include "internal/platform/host/time_slice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quorrel::platform::host {
namespace {

using std::chrono::microseconds;

// Run on a thread of its own, so that the test process keeps its slice.
TEST(TimeSliceTest, ThreadsStartedAfterwardsInheritTheSlice) {
  std::thread([] {
    ASSERT_TRUE(SetTimeSlice(microseconds(500)).has_value());
    if (TimeSlice() == std::chrono::nanoseconds(0)) GTEST_SKIP() << "this kernel keeps no slice per thread";
    EXPECT_EQ(TimeSlice(), microseconds(500));
    std::chrono::nanoseconds inherited{};
    std::thread([&] { inherited = TimeSlice(); }).join();
    EXPECT_EQ(inherited, microseconds(500));
  }).join();
}

}  // namespace
}  // namespace quorrel::platform::host
