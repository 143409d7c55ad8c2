// The throttle of repeated log events: which occurrences are written, with what count, and when
// the held ones fall due.

#include "support/event_throttle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nudgelet::support {
namespace {

using std::chrono::seconds;

TEST(EventThrottle, WritesTheFirstThenWhatIsHeldWhenItsIntervalEndsWhetherOrNotMoreCome) {
  const Instant start = Instant{} + std::chrono::hours(1);
  EventThrottle throttle(seconds(5));
  // Each step: an occurrence ('c') or a flush ('f') at a second after start, and the count it
  // gives to write (0: nothing).
  struct Step {
    char what;
    int at;
    std::size_t written;
  };
  const std::vector<Step> steps = {
      {'f', 0, 0},  // nothing held
      {'c', 0, 1},  // the first is written at once
      {'c', 1, 0}, {'c', 1, 0}, {'c', 2, 0},
      {'f', 4, 0},  // not due before the interval has ended
      {'f', 5, 3},  // due: the three held, with no occurrence after them
      {'f', 6, 0},
      {'c', 7, 0},  // a new interval began with that line
      {'c', 10, 2},  // the first after it is written with the one held
      {'c', 30, 1},  // long after: at once
      {'c', 31, 0},
      {'f', 40, 1},  // late is still due
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const Instant now = start + seconds(step.at);
    const auto written = step.what == 'c' ? throttle.count(now) : throttle.flush(now);
    EXPECT_EQ(written.value_or(0), step.written);
  }
  EXPECT_EQ(throttle.held(), 0u);
  EXPECT_FALSE(throttle.due());
}

TEST(EventThrottle, TellsWhenTheHeldAreDueAndGivesThemUpToAnOwnerThatEnds) {
  const Instant start = Instant{} + std::chrono::hours(1);
  EventThrottle throttle(seconds(5));
  EXPECT_EQ(throttle.count(start), 1u);
  EXPECT_FALSE(throttle.due());
  EXPECT_FALSE(throttle.count(start + seconds(3)));
  EXPECT_EQ(throttle.due(), start + seconds(5));
  EXPECT_FALSE(throttle.count(start + seconds(4)));
  EXPECT_EQ(throttle.held(), 2u);
  EXPECT_EQ(throttle.take_held(), 2u);  // before they are due
  EXPECT_FALSE(throttle.take_held());
  EXPECT_FALSE(throttle.flush(start + seconds(9)));
}

}  // namespace
}  // namespace nudgelet::support
