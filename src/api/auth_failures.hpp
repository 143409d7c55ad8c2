#pragma once
// Per-client bookkeeping of failed authentications, keyed by the client's IP address text.
//
// A record whose counting window has ended and that holds no lock answers exactly as no record
// would (the next failure opens a new window), so the table drops such records as it goes: every
// `sweep_interval` new addresses, and whenever it is full. It holds at most `capacity` records;
// when a new address finds it full of live records, the one whose window began first among those
// without a lock makes room (or, when every record holds a lock, the one whose lock ends first).
// That bounds the memory a client with many addresses (an IPv6 prefix) can make it take.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "support/clock.hpp"
#include "support/shared.hpp"

namespace nudgelet::api {

inline constexpr std::chrono::seconds auth_failure_window{60};
inline constexpr std::uint32_t auth_lock_threshold = 8;
inline constexpr std::chrono::seconds auth_lock_length{60};

struct AuthFailureRecord {
  std::optional<support::Instant> window_started;  // start of the current counting window
  std::optional<support::Instant> locked_until;    // refused until then; a past instant has no effect
  std::uint32_t failures = 0;                      // failures counted in the current window
  bool operator==(const AuthFailureRecord&) const = default;

  bool locked_at(support::Instant now) const { return locked_until && *locked_until > now; }
  // Neither locked nor within its window: the next failure would start afresh.
  bool spent_at(support::Instant now) const;
};

class AuthFailureRecords {
 public:
  static constexpr std::size_t default_capacity = 65536;
  static constexpr std::size_t default_sweep_interval = 1024;

  explicit AuthFailureRecords(std::size_t capacity = default_capacity,
                              std::size_t sweep_interval = default_sweep_interval);
  AuthFailureRecords(const AuthFailureRecords&) = delete;  // the index points into the lists
  AuthFailureRecords& operator=(const AuthFailureRecords&) = delete;

  // The address's record, or null; valid until the table next changes.
  const AuthFailureRecord* find(std::string_view ip) const;
  // Counts one failure at `now`: a window opens when none is running (60 s, exactly 60 s still
  // inside), and the 8th failure of a window locks the address for 60 s.
  void count_failure(std::string_view ip, support::Instant now);
  void erase(std::string_view ip);

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }

 private:
  struct Entry {
    std::pmr::string ip;
    AuthFailureRecord record;
    bool in_locked = false;  // which of the two lists holds it
  };
  using List = std::pmr::list<Entry>;

  void make_room(support::Instant now);
  void sweep(support::Instant now);
  void move_to_back(List& list, List::iterator entry);
  void erase_entry(List::iterator entry);

  // Every node and key comes from this pool and returns to it, whichever worker thread counts
  // the failure, so the memory of evicted records is used again rather than spread over the
  // allocator's per-thread arenas.
  std::pmr::unsynchronized_pool_resource pool_;
  std::size_t capacity_;
  std::size_t sweep_interval_;
  std::size_t created_since_sweep_ = 0;
  // Records without a lock, in the order their windows began; records with a lock, in the order
  // their locks end. Both orders follow the monotonic clock, so spent records gather at the fronts.
  List counting_{&pool_};
  List locked_{&pool_};
  std::pmr::unordered_map<std::string_view, List::iterator> index_{&pool_};  // keys view the entries' ip
};

// Behind a mutex of its own, shared by every copy of one ApiState.
using AuthFailureTable = support::Shared<AuthFailureRecords>;

}  // namespace nudgelet::api
