/*
 * Counts failed authentications per client address, using two lists plus a hash index whose
 * string_view keys view each entry's own ip string. count_failure finds or creates the entry,
 * making room first, and reopens the window when the old one has lapsed. It then moves the entry
 * to the back of the list its state belongs in, so each list stays ordered by window start or lock
 * end. make_room and sweep drop spent records from the list fronts.
 */
#include "api/auth_failures.hpp"

#include <algorithm>

namespace nudgelet::api {

bool AuthFailureRecord::spent_at(support::Instant now) const {
  // A running lock keeps the record live even when its window ended long ago.
  if (locked_at(now)) return false;
  // A clock reading before the window start counts as age zero; exactly 60 s after the start is
  // still inside, since only a strictly greater age is spent.
  return !window_started || std::max(now - *window_started, support::Duration::zero()) > auth_failure_window;
}

// Zero for either becomes 1, so make_room always has a bound and the sweep counter always trips.
AuthFailureRecords::AuthFailureRecords(std::size_t capacity, std::size_t sweep_interval)
    : capacity_(std::max<std::size_t>(capacity, 1)), sweep_interval_(std::max<std::size_t>(sweep_interval, 1)) {}

const AuthFailureRecord* AuthFailureRecords::find(std::string_view ip) const {
  const auto found = index_.find(ip);
  return found == index_.end() ? nullptr : &found->second->record;
}

void AuthFailureRecords::count_failure(std::string_view ip, support::Instant now) {
  auto found = index_.find(ip);
  if (found == index_.end()) {
    make_room(now);
    counting_.push_back(Entry{std::pmr::string(ip, &pool_), {}, false});
    const auto entry = std::prev(counting_.end());
    // The key views the stored ip string, not the caller's text, so it lives exactly as long as
    // the entry.
    found = index_.emplace(entry->ip, entry).first;
  }
  const List::iterator entry = found->second;
  AuthFailureRecord& record = entry->record;
  bool window_opened = false;
  // Example: a window begun at t=0 and a failure at t=61 s gives age 61 s > 60 s, so the count
  // restarts at 0 and becomes 1.
  if (!record.window_started ||
      std::max(now - *record.window_started, support::Duration::zero()) > auth_failure_window) {
    record.window_started = now;
    record.failures = 0;
    window_opened = true;
  }
  ++record.failures;
  if (record.failures >= auth_lock_threshold) {
    record.locked_until = now + auth_lock_length;
    move_to_back(locked_, entry);
  } else if (window_opened) {
    move_to_back(counting_, entry);
  }
}

void AuthFailureRecords::erase(std::string_view ip) {
  const auto found = index_.find(ip);
  if (found != index_.end()) erase_entry(found->second);
}

void AuthFailureRecords::make_room(support::Instant now) {
  if (++created_since_sweep_ >= sweep_interval_ || index_.size() >= capacity_) sweep(now);
  if (index_.size() < capacity_) return;
  // A live record is evicted only when the sweep freed nothing; capacity_ is at least 1, so a full
  // table leaves some list non-empty.
  erase_entry(!counting_.empty() ? counting_.begin() : locked_.begin());
}

// Only the fronts need looking at: behind a live record every record is younger.
void AuthFailureRecords::sweep(support::Instant now) {
  created_since_sweep_ = 0;
  for (List* list : {&locked_, &counting_}) {
    while (!list->empty() && list->front().record.spent_at(now)) erase_entry(list->begin());
  }
}

void AuthFailureRecords::move_to_back(List& list, List::iterator entry) {
  List& from = entry->in_locked ? locked_ : counting_;
  list.splice(list.end(), from, entry);  // iterators into the moved entry stay valid
  // The flag must follow the splice, or erase_entry and later moves would pick the wrong list for
  // this node.
  entry->in_locked = &list == &locked_;
}

void AuthFailureRecords::erase_entry(List::iterator entry) {
  // The key goes first: hashing and comparing it reads the ip string, which the node owns.
  index_.erase(std::string_view(entry->ip));
  (entry->in_locked ? locked_ : counting_).erase(entry);
}

}  // namespace nudgelet::api
