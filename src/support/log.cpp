/*
 * Keeps one process-wide logger behind a mutex and writes each event as one line on standard
 * output. install_from_environment sets its filter and colour once. enabled and write consult the
 * filter, where the longest matching target overrides the default level. While a Capture lives,
 * write also records every event whatever the filter. The mutex is held through formatting and
 * output, so lines never interleave.
 */
#include "support/log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "support/text.hpp"

namespace nudgelet::support::log {

namespace {

// All fields are read and changed only under the mutex; capture is null unless a Capture is alive.
struct Logger {
  std::mutex mutex;  // whole lines, and the capture list
  // Until install_from_environment runs, events at Info or more severe are shown, in colour.
  Filter filter = *Filter::parse("info");
  bool colour = true;
  bool installed = false;
  std::vector<Event>* capture = nullptr;
};

Logger& logger() {
  static Logger instance;
  return instance;
}

std::optional<Level> parse_level(std::string_view s) {
  std::string lower;
  // ASCII-only lowercasing ('W' + 32 is 'w'), so "WARN" and "Warn" both parse.
  for (char c : s) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  // An empty target is refused, so "=debug" makes the whole parse fail.
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-';
  });
}

bool target_covers(std::string_view directive, std::string_view target) {
  // A directive covers the same target or a child after "::": "a::b" covers "a::b::c" but not
  // "a::bc".
  if (!target.starts_with(directive)) return false;
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view level_text(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return " WARN";
    case Level::Info: return " INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

// The first field with that name wins when names repeat.
std::optional<std::string> Event::field(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return v;
  return std::nullopt;
}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  std::size_t start = 0;
  // After the last piece, start becomes size + 1, which ends the loop. A trailing comma yields one
  // more, empty piece, which is skipped below.
  while (start <= directives.size()) {
    std::size_t comma = directives.find(',', start);
    std::string_view d = directives.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
    while (!d.empty() && d.front() == ' ') d.remove_prefix(1);
    while (!d.empty() && d.back() == ' ') d.remove_suffix(1);
    if (d.empty()) continue;
    std::size_t eq = d.find('=');
    if (eq == std::string_view::npos) {
      // A bare level or "off" sets the default, and a later bare level undoes an earlier "off". A
      // bare target is enabled at every level up to Trace.
      if (d == "off" || d == "OFF") {
        f.default_off_ = true;
      } else if (auto level = parse_level(d)) {
        f.default_off_ = false;
        f.default_level_ = *level;
      } else if (valid_target(d)) {
        f.targets_.emplace_back(std::string(d), Level::Trace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    std::string_view target = d.substr(0, eq), level = d.substr(eq + 1);
    // Any piece that fails makes the whole parse fail, with no partial filter.
    if (!valid_target(target)) return std::nullopt;
    if (level == "off" || level == "OFF") {
      f.targets_.emplace_back(std::string(target), std::nullopt);
    } else if (auto l = parse_level(level)) {
      f.targets_.emplace_back(std::string(target), *l);
    } else {
      return std::nullopt;
    }
  }
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const std::pair<std::string, std::optional<Level>>* best = nullptr;
  for (const auto& entry : targets_)
    if (target_covers(entry.first, target) && (!best || entry.first.size() >= best->first.size())) best = &entry;
  // Levels grow less severe upward (Error 1 to Trace 5), so a level passes when it is at most the
  // limit. Under "a=debug,warn", Debug on "a::x" passes but on "b" fails. An off target stays off
  // even where the default allows.
  if (best) return best->second && level <= *best->second;
  return !default_off_ && level <= default_level_;
}

Status install_from_environment() {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  // The flag is set before the environment is read, so any later call fails whatever the first one
  // found.
  if (l.installed) return fail(Error::other("failed to set global default subscriber"));
  l.installed = true;
  const char* directives = std::getenv("NUDGELET_LOG");
  std::optional<Filter> filter;
  // Unset, empty or non-UTF-8 NUDGELET_LOG, and directives that fail to parse, all fall back to
  // "info" without an error.
  if (directives && *directives && is_valid_utf8(directives)) filter = Filter::parse(directives);
  l.filter = filter ? *filter : *Filter::parse("info");
  const char* no_colour = std::getenv("NO_COLOR");
  l.colour = !(no_colour && *no_colour);
  return {};
}

bool enabled(Level level, std::string_view target) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  // True under capture regardless of the filter, so callers that check first still produce events
  // for the Capture.
  return l.capture || l.filter.enabled(level, target);
}

std::string format_line(const Event& e, std::chrono::system_clock::time_point time, bool colour) {
  // The time is truncated to microseconds: 12.0345 s into a minute prints seconds 12 and fraction
  // 034500, ending ":12.034500Z".
  auto micros = std::chrono::time_point_cast<std::chrono::microseconds>(time);
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(micros);
  std::string stamp = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", seconds, (micros - seconds).count());
  std::string out;
  out.reserve(128);
  constexpr std::string_view dim = "\x1b[2m", reset = "\x1b[0m", italic = "\x1b[3m";
  if (colour) {
    out.append(dim).append(stamp).append(reset).append(" ");
    out.append(level_colour(e.level)).append(level_text(e.level)).append(reset).append(" ");
    out.append(dim).append(e.target).append(":").append(reset).append(" ");
  } else {
    out.append(stamp).append(" ").append(level_text(e.level)).append(" ").append(e.target).append(": ");
  }
  out.append(e.message);
  // Fields keep their given order and follow the message as name=value, with no quoting.
  for (const auto& [name, value] : e.fields) {
    out += ' ';
    if (colour) {
      out.append(italic).append(name).append(reset).append(dim).append("=").append(reset);
    } else {
      out.append(name).append("=");
    }
    out.append(value);
  }
  return out;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
  Logger& l = logger();
  std::lock_guard lock(l.mutex);
  bool shown = l.filter.enabled(level, target);
  // When the event is neither shown nor captured, nothing is built.
  if (!shown && !l.capture) return;
  Event e{level, std::string(target), std::string(message), {}};
  e.fields.reserve(fields.size());
  for (const Field& f : fields) e.fields.emplace_back(std::string(f.name), f.value);
  if (shown) {
    std::string line = format_line(e, std::chrono::system_clock::now(), l.colour);
    line += '\n';
    // Each line is flushed at once, under the mutex, so concurrent lines stay whole and appear
    // without waiting for a buffer to fill.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  if (l.capture) l.capture->push_back(std::move(e));
}

Capture::Capture() {
  std::lock_guard lock(logger().mutex);
  logger().capture = new std::vector<Event>();
}

Capture::~Capture() {
  std::lock_guard lock(logger().mutex);
  delete logger().capture;
  logger().capture = nullptr;
}

// The copy is taken under the lock. This is callable only while a Capture is alive, since it
// dereferences the list.
std::vector<Event> Capture::events() const {
  std::lock_guard lock(logger().mutex);
  return *logger().capture;
}

std::vector<Event> Capture::find(std::string_view message) const {
  std::vector<Event> out;
  for (Event& e : events())
    if (e.message == message) out.push_back(std::move(e));
  return out;
}

bool Capture::contains(Level level, std::string_view message) const {
  for (const Event& e : events())
    if (e.level == level && e.message == message) return true;
  return false;
}

void Capture::clear() {
  std::lock_guard lock(logger().mutex);
  logger().capture->clear();
}

}  // namespace nudgelet::support::log
