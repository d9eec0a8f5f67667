#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/instant.h"
#include "internal/port/id_generator.h"

namespace quorrel::infra::idgen {

// Makes identifiers of 18 digits: the local date and time of minting as 14
// digits (year, month, day, hour, minute, second), then four digits that tell
// the identifiers of one second apart.
//
// The four digits run through all 10,000 values in an order that the
// generator draws anew for every second from a random seed of its own, so
// that processes minting in the same second, on one host or many, rarely pick
// the same value, and one generator never repeats a value within a second.
// Once a second's 10,000 identifiers are issued, NewID waits for the next
// second: the leading digits are always the clock's, never ahead of it. A
// clock set back into a second already used gets another order for it, so
// that it rarely repeats what it issued there before.
//
// Collisions between processes remain possible; storage therefore inserts a
// minted identifier and never lets it replace a stored todo.
//
// Thread-safe and lock-free; share one instance.
class Generator final : public port::IDGenerator {
 public:
  using Clock = std::function<base::Instant()>;

  // Identifiers one generator issues within one second at most.
  static constexpr int kPerSecond = 10000;

  // `now` reads the clock in the local zone, between the years 0 and 9999.
  // `seed` chooses the orders of the four last digits.
  explicit Generator(Clock now = base::Instant::Now, uint64_t seed = RandomSeed());

  // Never fails while fewer than kPerSecond identifiers have been issued in
  // the clock's current second; after that it waits for the next second and
  // fails only when `ctx` ends first, with the context's error.
  [[nodiscard]] base::Result<std::string> NewID(const base::Context& ctx) override;

  // The time callers of NewID spent waiting for the next second, summed.
  std::chrono::nanoseconds Waited() const noexcept override;

  // A seed from the operating system's random source.
  static uint64_t RandomSeed();

 private:
  Clock now_;
  uint64_t seed_;
  std::atomic<int64_t> waited_ns_{0};
  // The second last minted in (its 14 digits), an epoch that changes when the
  // clock is set back, and how many identifiers that second has had.
  std::atomic<uint64_t> state_{0};
};

}  // namespace quorrel::infra::idgen
