#pragma once
// A network adapter lister answering from a table, with a route probe whose outcome the test picks.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_adapters.hpp"

namespace nudgelet::fakes {

// One IPv4 entry by its texts ("192.168.1.5", "255.255.255.0", "192.168.1.255").
struct FakeIpv4 {
  std::string address;
  std::optional<std::string> netmask = std::nullopt;
  std::optional<std::string> broadcast = std::nullopt;
};

// An adapter with these IPv4 entries, optionally an IPv6 entry first, and a MAC text.
platform::NetworkAdapter fake_adapter(std::string name, std::vector<FakeIpv4> ipv4,
                                      std::optional<std::string> mac = std::nullopt, bool with_ipv6 = false);

class FakeNetworkAdapters final : public platform::NetworkAdapters {
 public:
  // Route probe outcome: the outgoing address ("100.64.0.5"), or none for "no usable route".
  void set_route(std::optional<std::string> outgoing_ipv4);
  void set_adapters(std::vector<platform::NetworkAdapter> adapters);
  // Every later listing fails with this text.
  void fail_listing(std::string error);
  int listing_count() const;

  support::Result<std::vector<platform::NetworkAdapter>> list_adapters() const override;
  std::optional<platform::Ipv4> probe_outgoing_ipv4() const override;

 private:
  mutable std::mutex mutex_;
  std::optional<platform::Ipv4> route_;
  std::vector<platform::NetworkAdapter> adapters_;
  std::optional<std::string> listing_error_;
  mutable int listings_ = 0;
};

}  // namespace nudgelet::fakes
