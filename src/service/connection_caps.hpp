#pragma once
// The caps on open connections that both listeners of a run share: per client IP address and in
// all. A connection holds its place (a ConnectionSlot) for as long as it lives; one over a cap is
// closed right after it is accepted, and the refusals by each cap are logged at most once per
// interval (those held back are written by a timer on the caps' event loop when the interval
// ends, and when the caps end). Used from every event loop at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "service/options.hpp"
#include "service/throttled_log.hpp"
#include "support/clock.hpp"

namespace nudgelet::service {

// The cap on all connections: the configured one, lowered where the process's descriptor limit
// (none on Windows) leaves less than that above the reserve. Never below one quarter of the
// limit, so that a very low limit still serves a few phones.
std::size_t total_connection_cap(const ServerOptions& options, std::optional<std::uint64_t> descriptor_limit);

class ConnectionCaps;

// A connection's place under the caps; given back when it is destroyed.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionSlot&& other) noexcept;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ConnectionSlot(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

 private:
  friend class ConnectionCaps;
  using Key = std::array<unsigned char, 16>;
  ConnectionSlot(std::shared_ptr<ConnectionCaps> caps, const Key& key) : caps_(std::move(caps)), key_(key) {}
  std::shared_ptr<ConnectionCaps> caps_;
  Key key_;
};

class ConnectionCaps : public std::enable_shared_from_this<ConnectionCaps> {
 public:
  // `loop` runs the timer of the refusal events; it outlives every admission.
  static std::shared_ptr<ConnectionCaps> create(std::size_t per_address, std::size_t total,
                                                support::Duration log_interval, boost::asio::any_io_executor loop,
                                                std::shared_ptr<const support::Clock> clock = support::steady_clock());
  // The run's caps: the options' per-address cap and the total cap for this descriptor limit.
  static std::shared_ptr<ConnectionCaps> for_options(const ServerOptions& options,
                                                     std::optional<std::uint64_t> descriptor_limit,
                                                     boost::asio::any_io_executor loop);

  // A place for a new connection from `address`, or nothing when a cap is reached.
  std::optional<ConnectionSlot> admit(const boost::asio::ip::address& address);

  std::size_t open() const;
  std::size_t open_from(const boost::asio::ip::address& address) const;
  std::size_t total_cap() const { return total_; }

 private:
  friend class ConnectionSlot;
  using Key = ConnectionSlot::Key;
  struct KeyHash {
    std::size_t operator()(const Key& key) const noexcept;
  };
  // What a refusal event says: the refused connection's address and the connections counted
  // against the cap that refused it.
  struct Refusal {
    std::string address;
    std::size_t connections = 0;
  };
  ConnectionCaps(std::size_t per_address, std::size_t total, support::Duration log_interval,
                 const boost::asio::any_io_executor& loop, std::shared_ptr<const support::Clock> clock);
  static ThrottledLog<Refusal>::Write refusal_event(std::string_view message);
  void release(const Key& key);

  const std::size_t per_address_;
  const std::size_t total_;
  mutable std::mutex mutex_;
  std::unordered_map<Key, std::size_t, KeyHash> by_address_;
  std::size_t open_ = 0;
  // The refusals by each cap, logged at most once per interval.
  ThrottledLog<Refusal> by_address_refusals_;
  ThrottledLog<Refusal> total_refusals_;
};

}  // namespace nudgelet::service
