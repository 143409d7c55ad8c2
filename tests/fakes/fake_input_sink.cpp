/*
 * Records sent input records and pauses into one ordered list under a mutex, answers cursor and
 * layout queries from scripted state, and lets the test flip the failure switches between calls.
 */
#include "fakes/fake_input_sink.hpp"

namespace nudgelet::fakes {

bool FakeInputSink::send(const platform::InputRecord& record) {
  std::lock_guard lock(mutex_);
  // Each alternative of the record variant is stored as the matching InputEvent alternative; the
  // record is kept even when rejection is switched on.
  std::visit([this](const auto& r) { events_.emplace_back(r); }, record);
  return !rejects_;
}

std::optional<platform::CursorPosition> FakeInputSink::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

bool FakeInputSink::set_cursor_position(platform::CursorPosition position) {
  std::lock_guard lock(mutex_);
  // A failed placement leaves the recorded cursor unchanged.
  if (placing_fails_) return false;
  cursor_ = position;
  return true;
}

std::uint16_t FakeInputSink::layout_scan_code(char16_t unit) {
  std::lock_guard lock(mutex_);
  auto found = scan_codes_.find(unit);
  if (found != scan_codes_.end()) return found->second;
  // Units without a table entry map to 0x100 plus the unit, so 'A' (0x41) gives 0x141.
  return static_cast<std::uint16_t>(0x100 + unit);
}

void FakeInputSink::pause(std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(Pause{duration});
}

std::vector<InputEvent> FakeInputSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void FakeInputSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

void FakeInputSink::set_cursor(std::optional<platform::CursorPosition> position) {
  std::lock_guard lock(mutex_);
  cursor_ = position;
}

void FakeInputSink::set_placing_fails(bool fails) {
  std::lock_guard lock(mutex_);
  placing_fails_ = fails;
}

void FakeInputSink::set_rejects_records(bool rejects) {
  std::lock_guard lock(mutex_);
  rejects_ = rejects;
}

void FakeInputSink::set_scan_code(char16_t unit, std::uint16_t scan) {
  std::lock_guard lock(mutex_);
  scan_codes_[unit] = scan;
}

std::optional<platform::CursorPosition> FakeInputSink::cursor() const {
  std::lock_guard lock(mutex_);
  return cursor_;
}

}  // namespace nudgelet::fakes
