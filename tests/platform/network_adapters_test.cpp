#include "platform/linux/network_adapters.hpp"

#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/linux/kernel_ipv4_addresses.hpp"

namespace nudgelet::platform::linux_backend {
namespace {

TEST(LinuxNetworkAdapters, ListsLoopbackWithItsNetmaskAndNoMac) {
  const auto adapters = make_network_adapters()->list_adapters();
  ASSERT_TRUE(adapters) << adapters.error().display();
  const auto lo = std::find_if(adapters->begin(), adapters->end(), [](const auto& a) { return a.name == "lo"; });
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->mac, std::nullopt);
  const Ipv4Entry expected{.address = {{127, 0, 0, 1}}, .netmask = Ipv4{{255, 0, 0, 0}}, .broadcast = std::nullopt};
  EXPECT_NE(std::find(lo->addresses.begin(), lo->addresses.end(), AdapterAddress(expected)), lo->addresses.end());
  // Every MAC the lister reports has the upper-case colon-separated form.
  for (const auto& adapter : *adapters) {
    if (!adapter.mac) continue;
    EXPECT_EQ(adapter.mac->size() % 3, 2u) << *adapter.mac;
    EXPECT_TRUE(std::none_of(adapter.mac->begin(), adapter.mac->end(), [](char c) { return c >= 'a' && c <= 'f'; }));
  }
}

// Netlink messages as the kernel writes them: header, ifaddrmsg, attributes, each padded to 4 bytes.
class AddressBatch {
 public:
  AddressBatch& address(std::uint8_t family, std::uint8_t prefix_length, std::vector<std::vector<std::byte>> attributes,
                        std::uint32_t sequence = 1, std::uint16_t flags = NLM_F_MULTI) {
    std::vector<std::byte> body(sizeof(ifaddrmsg));
    ifaddrmsg message{};
    message.ifa_family = family;
    message.ifa_prefixlen = prefix_length;
    std::memcpy(body.data(), &message, sizeof message);
    for (const auto& attribute : attributes) body.insert(body.end(), attribute.begin(), attribute.end());
    return raw(RTM_NEWADDR, sequence, body, flags);
  }
  AddressBatch& raw(std::uint16_t type, std::uint32_t sequence, const std::vector<std::byte>& body,
                    std::uint16_t flags = NLM_F_MULTI) {
    nlmsghdr header{};
    header.nlmsg_len = static_cast<std::uint32_t>(sizeof header + body.size());
    header.nlmsg_type = type;
    header.nlmsg_flags = flags;
    header.nlmsg_seq = sequence;
    const auto* head = reinterpret_cast<const std::byte*>(&header);
    bytes_.insert(bytes_.end(), head, head + sizeof header);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    bytes_.resize((bytes_.size() + 3) & ~std::size_t{3});
    return *this;
  }
  // The end of the dump, with the dump's outcome: 0, or the negative errno of a dump that failed part-way.
  AddressBatch& done(std::uint32_t sequence = 1, int outcome = 0, std::uint16_t flags = NLM_F_MULTI) {
    std::vector<std::byte> body(sizeof outcome);
    std::memcpy(body.data(), &outcome, sizeof outcome);
    return raw(NLMSG_DONE, sequence, body, flags);
  }
  std::vector<std::byte>& bytes() { return bytes_; }

 private:
  std::vector<std::byte> bytes_;
};

std::vector<std::byte> attribute(std::uint16_t type, std::vector<std::uint8_t> value) {
  rtattr header{};
  header.rta_len = static_cast<unsigned short>(sizeof header + value.size());
  header.rta_type = type;
  std::vector<std::byte> out(sizeof header);
  std::memcpy(out.data(), &header, sizeof header);
  for (auto b : value) out.push_back(std::byte{b});
  out.resize((out.size() + 3) & ~std::size_t{3});
  return out;
}

std::vector<std::byte> label(const std::string& text) {
  std::vector<std::uint8_t> value(text.begin(), text.end());
  value.push_back(0);
  return attribute(IFA_LABEL, value);
}

TEST(KernelIpv4Addresses, ReadsAddressesWithTheirBroadcastsUntilTheEndOfTheDump) {
  AddressBatch batch;
  batch.address(AF_INET, 24, {attribute(IFA_ADDRESS, {192, 168, 1, 20}), attribute(IFA_LOCAL, {192, 168, 1, 20}),
                              attribute(IFA_BROADCAST, {192, 168, 1, 255}), label("eth0")})
      .address(AF_INET, 24, {attribute(IFA_ADDRESS, {192, 168, 1, 21}), label("eth0:1")})
      // A point-to-point address: IFA_ADDRESS is the peer's.
      .address(AF_INET, 32, {attribute(IFA_ADDRESS, {10, 4, 0, 2}), attribute(IFA_LOCAL, {10, 4, 0, 1}), label("wg0")})
      .address(AF_INET6, 64, {attribute(IFA_ADDRESS, std::vector<std::uint8_t>(16, 0xfe))})
      .address(AF_INET, 8, {attribute(IFA_LOCAL, {10, 9, 9, 9})}, 7)  // another dump's
      .done(7);
  std::vector<KernelIpv4Address> out;
  EXPECT_EQ(read_address_batch(batch.bytes(), 1, out), false);
  const std::vector<KernelIpv4Address> expected = {
      {"eth0", {{192, 168, 1, 20}}, 24, Ipv4{{192, 168, 1, 255}}},
      {"eth0:1", {{192, 168, 1, 21}}, 24, std::nullopt},
      {"wg0", {{10, 4, 0, 1}}, 32, std::nullopt},
  };
  EXPECT_EQ(out, expected);
  EXPECT_EQ(read_address_batch(AddressBatch().done().bytes(), 1, out), true);
  EXPECT_EQ(out.size(), 3u);
}

TEST(KernelIpv4Addresses, MalformedBatchesAndKernelErrorsAreErrors) {
  const auto good = attribute(IFA_LOCAL, {10, 0, 0, 1});
  auto overlong = good;
  overlong[0] = std::byte{200};  // rta_len past the message
  nlmsgerr refused{};
  refused.error = -EPERM;
  std::vector<std::byte> refusal(sizeof refused);
  std::memcpy(refusal.data(), &refused, sizeof refused);
  std::vector<std::pair<const char*, std::vector<std::byte>>> cases = {
      {"short address", AddressBatch().address(AF_INET, 24, {attribute(IFA_LOCAL, {10, 0, 0})}).bytes()},
      {"attribute past its message", AddressBatch().address(AF_INET, 24, {overlong}).bytes()},
      {"no address", AddressBatch().address(AF_INET, 24, {label("eth0")}).bytes()},
      {"prefix above 32", AddressBatch().address(AF_INET, 33, {good}).bytes()},
      {"message shorter than ifaddrmsg", AddressBatch().raw(RTM_NEWADDR, 1, std::vector<std::byte>(2)).bytes()},
  };
  auto cut = AddressBatch().address(AF_INET, 24, {good}).bytes();
  cut.resize(cut.size() - 6);  // the header's length is past the batch
  cases.emplace_back("cut batch", cut);
  cases.emplace_back("part of a header", std::vector<std::byte>(8));
  for (const auto& [name, bytes] : cases) {
    std::vector<KernelIpv4Address> out;
    const auto result = read_address_batch(bytes, 1, out);
    EXPECT_FALSE(result) << name;
  }
  // The kernel's own error, as its errno; a code that is none is a protocol fault.
  for (const auto& [code, expected] : {std::pair{-EPERM, EPERM}, {0, EPROTO}, {INT_MIN, EPROTO}, {7, EPROTO}}) {
    refused.error = code;
    std::memcpy(refusal.data(), &refused, sizeof refused);
    std::vector<KernelIpv4Address> out;
    const auto result = read_address_batch(AddressBatch().raw(NLMSG_ERROR, 1, refusal).bytes(), 1, out);
    ASSERT_FALSE(result) << code;
    EXPECT_EQ(result.error().display(), support::Error::from_errno(expected).display()) << code;
  }
}

// The kernel ends a dump that failed part-way with its errno in NLMSG_DONE, and marks the messages
// of a dump that the address table changed under: either is no complete list.
TEST(KernelIpv4Addresses, ADumpThatFailedPartWayIsAnError) {
  const auto good = attribute(IFA_LOCAL, {10, 0, 0, 1});
  const std::string changed = "the address list changed while read";
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::string error;
    bool interrupted;
  };
  const std::vector<Case> cases = {
      {"done with EINTR", AddressBatch().address(AF_INET, 24, {good}).done(1, -EINTR).bytes(),
       support::Error::from_errno(EINTR).display(), true},
      {"done with ENOBUFS", AddressBatch().done(1, -ENOBUFS).bytes(), support::Error::from_errno(ENOBUFS).display(), false},
      {"done with a code that is no errno", AddressBatch().done(1, INT_MIN).bytes(),
       support::Error::from_errno(EPROTO).display(), false},
      {"done with a positive code", AddressBatch().done(1, 5).bytes(), support::Error::from_errno(EPROTO).display(), false},
      {"address of a changed table", AddressBatch().address(AF_INET, 24, {good}, 1, NLM_F_MULTI | NLM_F_DUMP_INTR).bytes(),
       changed, true},
      {"done of a changed table", AddressBatch().done(1, 0, NLM_F_MULTI | NLM_F_DUMP_INTR).bytes(), changed, true},
  };
  for (const auto& [name, bytes, error, interrupted] : cases) {
    std::vector<KernelIpv4Address> out;
    const auto result = read_address_batch(bytes, 1, out);
    if (result) {
      ADD_FAILURE() << name << ": taken as a complete list";
      continue;
    }
    EXPECT_EQ(result.error().display(), error) << name;
    EXPECT_EQ(result.error().kind() == support::ErrorKind::Interrupted, interrupted) << name;
  }
  // Another dump's failure is not this one's.
  std::vector<KernelIpv4Address> out;
  EXPECT_EQ(read_address_batch(AddressBatch().done(7, -EINTR).done(1).bytes(), 1, out), true);
}

TEST(KernelIpv4Addresses, AnInterruptedDumpIsTakenAgainABoundedNumberOfTimes) {
  const std::vector<KernelIpv4Address> list = {{"lo", {{127, 0, 0, 1}}, 8, std::nullopt}};
  const auto interrupted = support::Error::custom(support::ErrorKind::Interrupted, "the address list changed while read");
  struct Case {
    const char* name;
    int interrupted_dumps;  // before the one that gives `last`
    support::Result<std::vector<KernelIpv4Address>> last;
    int dumps;
    bool listed;
  };
  const std::vector<Case> cases = {
      {"complete at once", 0, list, 1, true},
      {"complete at the last attempt", dump_attempts - 1, list, dump_attempts, true},
      {"interrupted every time", dump_attempts, list, dump_attempts, false},
      {"another error is not retried", 0, support::fail(support::Error::from_errno(ENOBUFS)), 1, false},
  };
  for (const auto& c : cases) {
    int dumps = 0;
    const auto result = retry_interrupted_dump([&]() -> support::Result<std::vector<KernelIpv4Address>> {
      return ++dumps <= c.interrupted_dumps ? support::fail(interrupted) : c.last;
    });
    EXPECT_EQ(dumps, c.dumps) << c.name;
    EXPECT_EQ(result.has_value(), c.listed) << c.name;
    if (result) {
      EXPECT_EQ(*result, list) << c.name;
    }
  }
}

TEST(KernelIpv4Addresses, TheKernelListsLoopback) {
  const auto addresses = kernel_ipv4_addresses();
  ASSERT_TRUE(addresses) << addresses.error().display();
  const auto lo = std::find_if(addresses->begin(), addresses->end(),
                               [](const auto& a) { return a.label == "lo" && a.address == Ipv4{{127, 0, 0, 1}}; });
  ASSERT_NE(lo, addresses->end());
  EXPECT_EQ(lo->prefix_length, 8);
}

}  // namespace
}  // namespace nudgelet::platform::linux_backend
