// The reader of the kernel's IPv4 address list (rtnetlink RTM_NEWADDR batches): any bytes give
// addresses or an error, never a read outside the batch.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/linux/kernel_ipv4_addresses.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using nudgelet::platform::linux_backend::KernelIpv4Address;
  std::vector<KernelIpv4Address> addresses;
  const auto batch = std::as_bytes(std::span(data, size));
  const auto done = nudgelet::platform::linux_backend::read_address_batch(batch, 1, addresses);
  for (const KernelIpv4Address& address : addresses) {
    if (address.prefix_length < 0 || address.prefix_length > 32) std::abort();
    if (address.label.size() > size) std::abort();
  }
  if (!done && done.error().display().empty()) std::abort();
  return 0;
}
