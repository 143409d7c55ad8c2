#pragma once
// A repeated log event written at most once per interval: the first occurrence is written, then
// the first after each interval, each carrying how many occurred since the last one written
// (itself included). Occurrences held back are written when their interval ends, also when none
// follows: the owner asks at that time (flush), and takes what is still held when it ends. So
// one peer that repeats a fault cannot fill the log, and the count still tells how often it
// happened. Not thread-safe: its owner locks where several threads count.

#include <cstddef>
#include <optional>

#include "support/clock.hpp"

namespace nudgelet::support {

class EventThrottle {
 public:
  explicit EventThrottle(Duration interval) : interval_(interval) {}

  // Counts one occurrence at `now`: the number to write with it when it is to be written now;
  // otherwise it is held.
  std::optional<std::size_t> count(Instant now) {
    ++held_;
    if (written_ && now - last_written_ < interval_) return std::nullopt;
    return write(now);
  }

  // How many are held, not yet written.
  std::size_t held() const { return held_; }

  // When the held occurrences are due to be written (the end of the interval of the last line);
  // none while nothing is held.
  std::optional<Instant> due() const {
    if (held_ == 0 || !written_) return std::nullopt;
    return last_written_ + interval_;
  }

  // The number held, when they are due at `now`: their line is written then, and a new interval
  // begins.
  std::optional<std::size_t> flush(Instant now) {
    const auto at = due();
    if (!at || now < *at) return std::nullopt;
    return write(now);
  }

  // The number held, whatever the time, for an owner that ends.
  std::optional<std::size_t> take_held() {
    if (held_ == 0) return std::nullopt;
    const std::size_t counted = held_;
    held_ = 0;
    return counted;
  }

 private:
  std::size_t write(Instant now) {
    written_ = true;
    last_written_ = now;
    const std::size_t counted = held_;
    held_ = 0;
    return counted;
  }

  Duration interval_;
  // (Not an optional: g++ 12 then warns of a use before it is set.)
  bool written_ = false;
  Instant last_written_{};
  std::size_t held_ = 0;
};

}  // namespace nudgelet::support
