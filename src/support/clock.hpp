#pragma once
// Monotonic time for every validity period, injectable so tests move time by hand.

#include <atomic>
#include <chrono>
#include <memory>

namespace nudgelet::support {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The process's steady clock.
std::shared_ptr<const Clock> steady_clock();

// A clock that stands still until advanced; thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(Instant start = Instant{} + std::chrono::hours(1)) : now_(start.time_since_epoch().count()) {}
  Instant now() const override { return Instant(Duration(now_.load())); }
  void advance(Duration d) { now_ += d.count(); }
  void set(Instant t) { now_ = t.time_since_epoch().count(); }

 private:
  std::atomic<Duration::rep> now_;
};

}  // namespace nudgelet::support
