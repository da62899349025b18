// A point in time after which a wait gives up. Arithmetic saturates: a
// time-out too large for the clock means no deadline at all, and a negative
// or not-a-number time-out means one that has already passed.
#pragma once

#include <chrono>
#include <cmath>
#include <optional>

namespace kv {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  // No deadline.
  constexpr Deadline() noexcept = default;
  static constexpr Deadline never() noexcept { return {}; }
  static constexpr Deadline at(Clock::time_point t) noexcept { return Deadline(t); }

  template <class Rep, class Period>
  static Deadline after(std::chrono::duration<Rep, Period> d) noexcept {
    return after_from(Clock::now(), d);
  }

  template <class Rep, class Period>
  static Deadline after_from(Clock::time_point now, std::chrono::duration<Rep, Period> d) noexcept {
    // Long double holds any count of any standard duration as nanoseconds
    // without overflow, so the headroom test below cannot wrap.
    const std::chrono::duration<long double, std::nano> ns = d;
    const long double count = ns.count();
    if (std::isnan(count) || count <= 0) return at(now);
    const auto headroom = Clock::time_point::max() - now;
    if (count >= static_cast<long double>(headroom.count())) return never();
    return at(now + std::chrono::duration_cast<Clock::duration>(ns));
  }

  bool is_never() const noexcept { return !when_; }
  const std::optional<Clock::time_point>& when() const noexcept { return when_; }

  bool passed() const noexcept { return passed_at(Clock::now()); }
  bool passed_at(Clock::time_point now) const noexcept { return when_ && now >= *when_; }

  // Zero once passed; Clock::duration::max() without a deadline.
  Clock::duration remaining() const noexcept { return remaining_at(Clock::now()); }
  Clock::duration remaining_at(Clock::time_point now) const noexcept {
    if (!when_) return Clock::duration::max();
    return now >= *when_ ? Clock::duration::zero() : *when_ - now;
  }

 private:
  constexpr explicit Deadline(Clock::time_point t) noexcept : when_(t) {}

  std::optional<Clock::time_point> when_;
};

}  // namespace kv
