/*
 * Tests the logging support through its public calls. format_line renders an Event at a fixed
 * instant into one text line, with ANSI colour as an option. Filter::parse turns a directive
 * string into a filter whose enabled() decides by level and target. A Capture created before
 * logging records later events so a test can look them up by message and read their fields.
 */
#include "support/log.hpp"

#include <gtest/gtest.h>

namespace nudgelet::support::log {
namespace {

// A fixed instant 42 microseconds past the second, so the six-digit fraction in the expected lines
// reads 000042.
std::chrono::system_clock::time_point noon() {
  using namespace std::chrono;
  return sys_days{year{2026} / 1 / 1} + hours(12) + microseconds(42);
}

TEST(LogLine, PlainLayout) {
  Event e{Level::Info, "nudgelet_companion", "Nudgelet companion starting", {{"path", "/tmp/a b"}, {"remote_access", "true"}}};
  // The level is right-aligned to five characters, so INFO gets an extra leading space and ERROR
  // none. Fields follow as key=value joined by single spaces, and a value with a space such as
  // "/tmp/a b" is not quoted.
  EXPECT_EQ(format_line(e, noon(), false),
            "2026-01-01T12:00:00.000042Z  INFO nudgelet_companion: Nudgelet companion starting path=/tmp/a b "
            "remote_access=true");
  e.level = Level::Error;
  // With no fields the line ends right after the message, with no trailing space.
  e.fields.clear();
  EXPECT_EQ(format_line(e, noon(), false), "2026-01-01T12:00:00.000042Z ERROR nudgelet_companion: Nudgelet companion starting");
}

TEST(LogLine, ColourKeepsTheTextAndAddsAnsiCodes) {
  Event e{Level::Warn, "t", "m", {{"error", "x"}}};
  std::string line = format_line(e, noon(), true);
  // The padding space sits inside the colour codes, so the coloured line keeps the same visible
  // text as the plain one.
  EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos);
  EXPECT_NE(line.find("error"), std::string::npos);
}

TEST(LogFilter, Directives) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  // A bare level sets the default. A target=level directive covers that target and its "::"
  // children but not a name that only shares a prefix ("trayx"). The more specific target wins, so
  // config=trace beats nudgelet_companion=error, and off disables even errors.
  const Case cases[] = {
      {"info", Level::Info, "nudgelet_companion", true},
      {"info", Level::Debug, "nudgelet_companion", false},
      {"warn", Level::Info, "x", false},
      {"nudgelet_companion::tray=debug,warn", Level::Debug, "nudgelet_companion::tray", true},
      {"nudgelet_companion::tray=debug,warn", Level::Debug, "nudgelet_companion::tray::menu", true},
      {"nudgelet_companion::tray=debug,warn", Level::Debug, "nudgelet_companion::trayx", false},
      {"nudgelet_companion::tray=debug,warn", Level::Info, "nudgelet_companion", false},
      {"nudgelet_companion=error,nudgelet_companion::config=trace", Level::Trace, "nudgelet_companion::config", true},
      {"nudgelet_companion=off", Level::Error, "nudgelet_companion::api", false},
  };
  for (const Case& c : cases) {
    auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter) << c.directives;
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled) << c.directives << " " << c.target;
  }
  // An unknown level name or a target containing a space makes parse return an empty result rather
  // than a filter.
  EXPECT_FALSE(Filter::parse("nudgelet=loud"));
  EXPECT_FALSE(Filter::parse("a b=info"));
}

TEST(LogCapture, RecordsEventsWithFields) {
  Capture capture;
  // Field values of different types are stored as text: the Error as its display text, 7777 as
  // "7777" and false as "false".
  warn("nudgelet_companion::config", "something", {{"error", Error::other("bad")}, {"port", 7777}, {"flag", false}});
  auto events = capture.find("something");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "bad");
  EXPECT_EQ(events[0].field("port"), "7777");
  EXPECT_EQ(events[0].field("flag"), "false");
  EXPECT_TRUE(capture.contains(Level::Warn, "something"));
}

}  // namespace
}  // namespace nudgelet::support::log
