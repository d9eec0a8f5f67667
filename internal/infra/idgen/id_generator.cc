#include "internal/infra/idgen/id_generator.h"

#include <chrono>
#include <random>

namespace quorrel::infra::idgen {

namespace {

// state_ holds, from the high bits down: the 14 digits of a second (47 bits
// up to the year 9999), an epoch (3 bits) and a count (14 bits).
constexpr int kCountBits = 14;
constexpr int kEpochBits = 3;
constexpr uint64_t kCountMask = (uint64_t{1} << kCountBits) - 1;
constexpr uint64_t kEpochMask = (uint64_t{1} << kEpochBits) - 1;

struct State {
  uint64_t second = 0;
  uint64_t epoch = 0;
  uint64_t count = 0;
};

State unpack(uint64_t v) {
  return {.second = v >> (kCountBits + kEpochBits), .epoch = (v >> kCountBits) & kEpochMask, .count = v & kCountMask};
}

uint64_t pack(const State& s) {
  return s.second << (kCountBits + kEpochBits) | s.epoch << kCountBits | s.count;
}

// The local date and time of `t` to the second, as the number its 14 digits
// spell.
uint64_t localSecond(const base::Instant& t) {
  const base::Civil c = t.ToCivil();
  int64_t digits = c.year;
  digits = digits * 100 + c.month;
  digits = digits * 100 + c.day;
  digits = digits * 100 + c.hour;
  digits = digits * 100 + c.minute;
  digits = digits * 100 + c.second;
  return static_cast<uint64_t>(digits);
}

uint64_t mix(uint64_t x) {  // splitmix64's finaliser
  x += 0x9e3779b97f4a7c15;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
  x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
  return x ^ (x >> 31);
}

// The four last digits of the `slot`-th identifier of a second: an affine
// order of 0..9999 (a start, and a step prime to 10000 so that every value
// comes once) drawn from the seed, the second and the epoch.
int64_t suffix(uint64_t seed, const State& s, uint64_t slot) {
  constexpr uint64_t kSpace = Generator::kPerSecond;
  const uint64_t h = mix(seed ^ mix(s.second << kEpochBits | s.epoch));
  const uint64_t start = h % kSpace;
  // The 4,000 numbers below 10000 that end in 1, 3, 7 or 9.
  constexpr uint64_t kLastDigits[] = {1, 3, 7, 9};
  const uint64_t k = (h >> 32) % (kSpace * 4 / 10);
  const uint64_t step = k / 4 * 10 + kLastDigits[k % 4];
  return static_cast<int64_t>((start + slot * step) % kSpace);
}

}  // namespace

Generator::Generator(Clock now, uint64_t seed) : now_(std::move(now)), seed_(seed) {}

std::chrono::nanoseconds Generator::Waited() const noexcept {
  return std::chrono::nanoseconds(waited_ns_.load(std::memory_order_relaxed));
}

uint64_t Generator::RandomSeed() {
  std::random_device random;
  return uint64_t{random()} << 32 ^ random();
}

base::Result<std::string> Generator::NewID(const base::Context& ctx) {
  for (;;) {
    // The state first, then the clock, on every try: a reading taken before
    // the state was loaded may be older than the second another thread moved
    // the state to, and would pass for a clock set back.
    uint64_t old = state_.load(std::memory_order_acquire);
    const State last = unpack(old);
    const base::Instant t = now_();
    const uint64_t second = localSecond(t);
    State next{.second = second, .epoch = last.epoch, .count = 1};
    if (second == last.second) {
      if (last.count >= kPerSecond) {
        // Every identifier of this second is taken: wait for the next one.
        const auto rest = std::chrono::nanoseconds(1'000'000'000 - t.Nanos());
        const auto from = std::chrono::steady_clock::now();
        const base::Status slept = base::Sleep(ctx, rest);
        waited_ns_.fetch_add(std::chrono::nanoseconds(std::chrono::steady_clock::now() - from).count(),
                             std::memory_order_relaxed);
        if (!slept) return std::unexpected(slept.error());
        continue;
      }
      next.count = last.count + 1;
    } else if (second < last.second) {
      // The clock was set back into a second already used: another order.
      next.epoch = (last.epoch + 1) & kEpochMask;
    }
    if (!state_.compare_exchange_weak(old, pack(next), std::memory_order_acq_rel, std::memory_order_relaxed)) {
      continue;
    }
    std::string id;
    base::AppendPadded(id, static_cast<int64_t>(second) * kPerSecond + suffix(seed_, next, next.count - 1), 18);
    return id;
  }
}

}  // namespace quorrel::infra::idgen
