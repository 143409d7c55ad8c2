/*
 * Builds the pieces a reply head needs: a per-thread cached HTTP date, the decimal text of a
 * content length, and the test for fields the transport writes itself.
 */
#include "service/response_head.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace nudgelet::service {

std::string_view http_date_now() {
  thread_local std::time_t cached_second = 0;
  thread_local std::array<char, 40> text{};
  thread_local std::size_t length = 0;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t second = std::chrono::system_clock::to_time_t(now);
  // A length of 0 forces a build on the first call, whose cached second of 0 could otherwise
  // match. It also retries after a failed snprintf.
  if (second != cached_second || length == 0) {
    static constexpr std::array<const char*, 7> weekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> months{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // now minus the start of its day is the time of day. c_encoding numbers Sunday 0, and months
    // run 1 to 12, hence the - 1.
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss time(now - day);
    const int n = std::snprintf(text.data(), text.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT",
                                weekdays[std::chrono::weekday(day).c_encoding()], static_cast<unsigned>(date.day()),
                                months[static_cast<unsigned>(date.month()) - 1], static_cast<int>(date.year()),
                                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                                static_cast<int>(time.seconds().count()));
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
    cached_second = second;
  }
  // The view points into this thread's buffer, which a call in a later second overwrites.
  return {text.data(), length};
}

DecimalText::DecimalText(std::size_t value) {
  const auto [end, ec] = std::to_chars(digits_.data(), digits_.data() + digits_.size(), value);
  length_ = static_cast<std::size_t>(end - digits_.data());
}

// Names are compared exactly, so only lower-case spellings match.
bool is_framing_field(std::string_view name) {
  // keep-alive belongs to an HTTP/1.1 connection and is forbidden in HTTP/2.
  return name == "content-length" || name == "transfer-encoding" || name == "connection" || name == "keep-alive" ||
         name == "date";
}

}  // namespace nudgelet::service
