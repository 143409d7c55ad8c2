/*
 * Builds adapter tables from address texts and answers listings and route probes from state that
 * tests set under one mutex. Texts are parsed when they are stored, so a malformed address throws
 * during the test's set-up rather than during a listing.
 */
#include "fakes/fake_network.hpp"

#include <stdexcept>

namespace nudgelet::fakes {

namespace {
platform::Ipv4 must_parse(const std::string& text) {
  auto address = platform::parse_ipv4(text);
  // Throws std::invalid_argument, so a bad address text ends the test instead of yielding an empty
  // entry.
  if (!address) throw std::invalid_argument("not an IPv4 address: " + text);
  return *address;
}

std::optional<platform::Ipv4> maybe_parse(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return must_parse(*text);
}
}  // namespace

platform::NetworkAdapter fake_adapter(std::string name, std::vector<FakeIpv4> ipv4, std::optional<std::string> mac,
                                      bool with_ipv6) {
  platform::NetworkAdapter adapter{.name = std::move(name), .addresses = {}, .mac = std::move(mac)};
  // The IPv6 entry, when asked for, is placed before every IPv4 entry.
  if (with_ipv6)
    adapter.addresses.emplace_back(platform::Ipv6Entry{{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
  for (const auto& entry : ipv4) {
    adapter.addresses.emplace_back(platform::Ipv4Entry{
        .address = must_parse(entry.address),
        .netmask = maybe_parse(entry.netmask),
        .broadcast = maybe_parse(entry.broadcast),
    });
  }
  return adapter;
}

void FakeNetworkAdapters::set_route(std::optional<std::string> outgoing_ipv4) {
  std::lock_guard lock(mutex_);
  route_ = maybe_parse(outgoing_ipv4);
}

void FakeNetworkAdapters::set_adapters(std::vector<platform::NetworkAdapter> adapters) {
  std::lock_guard lock(mutex_);
  adapters_ = std::move(adapters);
  // Installing adapters also clears a failure set by fail_listing.
  listing_error_.reset();
}

void FakeNetworkAdapters::fail_listing(std::string error) {
  std::lock_guard lock(mutex_);
  listing_error_ = std::move(error);
}

int FakeNetworkAdapters::listing_count() const {
  std::lock_guard lock(mutex_);
  return listings_;
}

support::Result<std::vector<platform::NetworkAdapter>> FakeNetworkAdapters::list_adapters() const {
  std::lock_guard lock(mutex_);
  // Failed listings are counted too; the counter is mutable so that this const override can update
  // it.
  ++listings_;
  if (listing_error_) return support::fail(*listing_error_);
  return adapters_;
}

std::optional<platform::Ipv4> FakeNetworkAdapters::probe_outgoing_ipv4() const {
  std::lock_guard lock(mutex_);
  return route_;
}

}  // namespace nudgelet::fakes
