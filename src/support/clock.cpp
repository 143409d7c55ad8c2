/*
 * Supplies the process-wide steady clock: one SteadyClock, created on the first call and shared
 * with every caller.
 */
#include "support/clock.hpp"

namespace nudgelet::support {

namespace {
class SteadyClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};
}  // namespace

std::shared_ptr<const Clock> steady_clock() {
  static const auto clock = std::make_shared<const SteadyClock>();
  return clock;
}

}  // namespace nudgelet::support
