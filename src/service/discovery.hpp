#pragma once
// The UDP discovery responder: answers a datagram that holds the discovery message with the
// DiscoveryReply, sent back to its sender.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/network_adapters.hpp"
#include "state/app_config.hpp"
#include "support/clock.hpp"
#include "support/error.hpp"

namespace nudgelet::service {

struct DiscoveryReply {
  std::string device_name;
  std::string local_ip;
  std::optional<std::string> mac_address;
  std::uint16_t api_port = 0;
  std::uint16_t tls_port = 0;
  std::string fp;
  std::string version;
  std::uint32_t protocol_version = 0;
};

// Compact JSON, keys in field order, `mac_address` left out when unknown.
support::Result<std::string> serialize_discovery_reply(const DiscoveryReply& reply);

// The longest probe; a longer datagram is a failed receive.
constexpr std::size_t discovery_buffer_size = 1024;

struct DiscoveryOptions {
  // A failed receive is logged at most this often, with the number of failed receives since the
  // last one logged: any sender on the network can make a receive fail, as often as it likes.
  support::Duration receive_warning_interval = std::chrono::seconds(5);
  std::shared_ptr<const support::Clock> clock = support::steady_clock();
};

// The responder task: binds 0.0.0.0 on the configuration's `discovery_port`, then serves one
// datagram at a time until cancelled. Ends by itself only when it cannot start (logged). The
// replies' address comes from `network`, a backend that outlives the task.
boost::asio::awaitable<void> run_discovery_responder(const platform::NetworkAdapters& network, std::string fingerprint,
                                                     state::SharedConfig config, DiscoveryOptions options = {});

}  // namespace nudgelet::service
