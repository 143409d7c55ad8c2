#pragma once
// A repeated log event written at most once per interval: the first occurrence is written, then
// the first after each interval, each carrying how many occurred since the last one written
// (itself included). So one peer that repeats a fault cannot fill the log, and the count still
// tells how often it happened. Not thread-safe: its owner locks where several threads count.

#include <cstddef>
#include <optional>

#include "support/clock.hpp"

namespace nudgelet::support {

class EventThrottle {
 public:
  explicit EventThrottle(Duration interval) : interval_(interval) {}

  // Counts one occurrence at `now`: the number to write with it when it is to be written.
  std::optional<std::size_t> count(Instant now) {
    ++since_written_;
    if (last_written_ && now - *last_written_ < interval_) return std::nullopt;
    last_written_ = now;
    const std::size_t counted = since_written_;
    since_written_ = 0;
    return counted;
  }

 private:
  Duration interval_;
  std::optional<Instant> last_written_;
  std::size_t since_written_ = 0;
};

}  // namespace nudgelet::support
