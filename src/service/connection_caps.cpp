/*
 * Counts open connections per client address and in total under one mutex, and hands out a
 * move-only ConnectionSlot for each admitted connection. The slot holds a shared pointer to the
 * caps and gives its place back through release when it is destroyed. admit turns the address into
 * a 16-byte key, checks both caps, and on refusal reports to the ThrottledLog of the cap that
 * refused, after the lock is dropped. total_connection_cap derives the total cap from the options
 * and the descriptor limit.
 */
#include "service/connection_caps.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "service/connection.hpp"
#include "support/log.hpp"

namespace nudgelet::service {

namespace {

constexpr std::string_view log_target = "nudgelet_companion::service";

// One key per address: an IPv4 address and its IPv4-mapped IPv6 form are the same client (a
// dual-stack listener sees the latter), and an IPv6 zone names one of our interfaces.
std::array<unsigned char, 16> key_of(const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    // An IPv4 address becomes its IPv4-mapped IPv6 bytes, so both forms of one client share a
    // count.
    return boost::asio::ip::make_address_v6(boost::asio::ip::v4_mapped, address.to_v4()).to_bytes();
  }
  return address.to_v6().to_bytes();
}

}  // namespace

std::size_t total_connection_cap(const ServerOptions& options, std::optional<std::uint64_t> descriptor_limit) {
  if (!descriptor_limit) return options.max_connections;
  const std::uint64_t limit = *descriptor_limit;
  // Example: limit 1024 and reserve 64 give 960 here and 256 as the quarter, so room is 960. Limit
  // 100 and reserve 128 give 0 here, so the quarter, 25, is used.
  const std::uint64_t below_reserve = limit > options.descriptor_reserve ? limit - options.descriptor_reserve : 0;
  const std::uint64_t room = std::max(below_reserve, limit / 4);
  return static_cast<std::size_t>(std::min<std::uint64_t>(options.max_connections, room));
}

// --- ConnectionSlot ------------------------------------------------------------------------------

ConnectionSlot::ConnectionSlot(ConnectionSlot&& other) noexcept
    : caps_(std::move(other.caps_)), key_(other.key_) {}

ConnectionSlot::~ConnectionSlot() {
  // A moved-from slot has an empty caps_, so each admission is released exactly once.
  if (caps_) caps_->release(key_);
}

// --- ConnectionCaps ------------------------------------------------------------------------------

ThrottledLog<ConnectionCaps::Refusal>::Write ConnectionCaps::refusal_event(std::string_view message) {
  // Only the string_view is captured; the constructor passes string literals, which outlive the
  // lambda.
  return [message](const Refusal& refusal, std::size_t count) {
    support::log::warn(log_target, message,
                       {{"address", refusal.address}, {"connections", refusal.connections}, {"refused", count}});
  };
}

ConnectionCaps::ConnectionCaps(std::size_t per_address, std::size_t total, support::Duration log_interval,
                               const boost::asio::any_io_executor& loop, std::shared_ptr<const support::Clock> clock)
    : per_address_(per_address),
      total_(total),
      by_address_refusals_(loop, log_interval,
                           refusal_event("too many connections from one address; closing new ones"), clock),
      total_refusals_(loop, log_interval, refusal_event("too many connections open; closing new ones"), clock) {}

std::shared_ptr<ConnectionCaps> ConnectionCaps::create(std::size_t per_address, std::size_t total,
                                                       support::Duration log_interval,
                                                       boost::asio::any_io_executor loop,
                                                       std::shared_ptr<const support::Clock> clock) {
  // Plain new because the constructor is private. admit calls shared_from_this, so the caps must
  // be owned by a shared_ptr, which is what create ensures.
  return std::shared_ptr<ConnectionCaps>(new ConnectionCaps(per_address, total, log_interval, loop, std::move(clock)));
}

std::shared_ptr<ConnectionCaps> ConnectionCaps::for_options(const ServerOptions& options,
                                                            std::optional<std::uint64_t> descriptor_limit,
                                                            boost::asio::any_io_executor loop) {
  return create(options.max_connections_per_address, total_connection_cap(options, descriptor_limit),
                options.refusal_log_interval, std::move(loop));
}

std::size_t ConnectionCaps::KeyHash::operator()(const Key& key) const noexcept {
  // Hashes the key's 16 raw bytes as one string.
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::optional<ConnectionSlot> ConnectionCaps::admit(const boost::asio::ip::address& address) {
  const Key key = key_of(address);
  bool by_address = false;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    const auto found = by_address_.find(key);
    const std::size_t from_address = found == by_address_.end() ? 0 : found->second;
    // Admits only when both caps have room; both counters rise together, matching the two
    // decrements in release.
    if (from_address < per_address_ && open_ < total_) {
      ++open_;
      if (found == by_address_.end())
        by_address_.emplace(key, 1);
      else
        ++found->second;
      // The slot keeps the caps alive until every admitted connection is gone.
      return ConnectionSlot(shared_from_this(), key);
    }
    // When the address is at its own cap, the refusal counts against it even if the total cap is
    // also full.
    by_address = from_address >= per_address_;
    count = by_address ? from_address : open_;
  }
  (by_address ? by_address_refusals_ : total_refusals_).occurred([&] {
    // Port 0 only forms an endpoint for peer_address_of, which gives back the printable address.
    return Refusal{peer_address_of(boost::asio::ip::tcp::endpoint(address, 0)).ip, count};
  });
  return std::nullopt;
}

void ConnectionCaps::release(const Key& key) {
  std::lock_guard lock(mutex_);
  const auto found = by_address_.find(key);
  // An unknown key changes nothing, so open_ is never lowered without a matching admission.
  if (found == by_address_.end()) return;
  // Entries are erased at zero, so the map holds only addresses with open connections and
  // open_from reports 0 by absence.
  if (--found->second == 0) by_address_.erase(found);
  --open_;
}

std::size_t ConnectionCaps::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

std::size_t ConnectionCaps::open_from(const boost::asio::ip::address& address) const {
  std::lock_guard lock(mutex_);
  const auto found = by_address_.find(key_of(address));
  return found == by_address_.end() ? 0 : found->second;
}

}  // namespace nudgelet::service
