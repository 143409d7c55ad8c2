#pragma once
// Structured logging: level, target, fixed message and named fields, one line per event on
// standard output. The filter comes from NUDGELET_LOG; colour unless NO_COLOR is non-empty.

#include <chrono>
#include <concepts>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.hpp"

namespace nudgelet::support::log {

enum class Level { Error = 1, Warn, Info, Debug, Trace };

struct Field {
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, const std::string& v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Field(std::string_view n, I v) : name(n), value(std::to_string(v)) {}
  Field(std::string_view n, const Error& e) : name(n), value(e.display()) {}

  std::string_view name;
  std::string value;
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of a field, when the event has it.
  std::optional<std::string> field(std::string_view name) const;
};

// Filter directives: "info", "nudgelet_companion::tray=debug,warn"; a target also covers its
// "::" children and the longest matching target wins. nullopt when a directive does not parse.
class Filter {
 public:
  static std::optional<Filter> parse(std::string_view directives);
  bool enabled(Level level, std::string_view target) const;

 private:
  Level default_level_ = Level::Info;
  bool default_off_ = false;
  std::vector<std::pair<std::string, std::optional<Level>>> targets_;  // nullopt: off
};

// Installs the process-wide logger from the environment (NUDGELET_LOG, NO_COLOR). Once only:
// a second call fails with "failed to set global default subscriber".
Status install_from_environment();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
// The same with fields put together at run time.
void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}

// One formatted line, without the line end.
std::string format_line(const Event& event, std::chrono::system_clock::time_point time, bool colour);

// While alive, every event (whatever the filter) is also recorded here; for tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Event> events() const;
  // Events with this message, in order.
  std::vector<Event> find(std::string_view message) const;
  bool contains(Level level, std::string_view message) const;
  void clear();
};

}  // namespace nudgelet::support::log
