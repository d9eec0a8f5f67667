#pragma once

#include <chrono>

#include "internal/base/error.h"

namespace quorrel::platform::host {

// The bounds the kernel accepts for a thread's time slice.
inline constexpr std::chrono::nanoseconds kMinTimeSlice = std::chrono::microseconds(100);
inline constexpr std::chrono::nanoseconds kMaxTimeSlice = std::chrono::milliseconds(100);

// Asks the kernel to run the calling thread, and every thread it starts from
// then on, for at most `slice` of CPU time at once while other threads wait
// for its CPU (the fair scheduler's slice, Linux 6.12 and later; 3 ms unless
// asked). A thread woken while every CPU is busy then waits about that long
// at most, instead of the kernel's default. A kernel without such slices
// ignores the request. REQUIRES: kMinTimeSlice <= slice <= kMaxTimeSlice.
// Fails with the kernel's refusal.
[[nodiscard]] base::Status SetTimeSlice(std::chrono::nanoseconds slice);

// The calling thread's time slice as the kernel reports it; zero when the
// kernel keeps none of its own for the thread (its default, or a kernel
// without such slices).
std::chrono::nanoseconds TimeSlice();

}  // namespace quorrel::platform::host
