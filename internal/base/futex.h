#pragma once

// Sleeping on a word of memory (Linux futexes, private to the process):
// waiters that each take no lock to wake, for hand-overs where a mutex
// would make every woken thread queue behind the others.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

namespace quorrel::base {

// Sleeps while `word` holds `expected`: returns at once when it holds
// another value, else when woken by FutexWake, when `deadline` (if any)
// passes, or spuriously. Callers look at the word again on return.
void FutexWait(std::atomic<uint32_t>& word, uint32_t expected,
               std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) noexcept;

// Wakes up to `waiters` of the threads sleeping on `word`.
void FutexWake(std::atomic<uint32_t>& word, int waiters) noexcept;

// Wakes every thread sleeping on `word`.
void FutexWakeAll(std::atomic<uint32_t>& word) noexcept;

}  // namespace quorrel::base
