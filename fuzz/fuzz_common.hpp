#pragma once
// What every fuzz target shares: silent logging (the log would cost more than the parse), and a
// guard for the targets whose code may send datagrams: they run only in a network namespace of
// their own (scripts/fuzz starts them under `unshare --net`), where nothing leaves the machine.

#include <ifaddrs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/log.hpp"

namespace nudgelet::fuzz {

inline void silence_logging() {
  ::setenv("NUDGELET_LOG", "off", 1);
  ::setenv("NO_COLOR", "1", 1);
  (void)support::log::install_from_environment();
}

// Refuses to run unless loopback is the only interface: a fuzzed wake request names any address.
inline void require_isolated_network(std::string_view target) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  bool isolated = true;
  for (ifaddrs* i = list; i; i = i->ifa_next)
    if (i->ifa_name && std::strcmp(i->ifa_name, "lo") != 0) isolated = false;
  ::freeifaddrs(list);
  if (!isolated) {
    std::fprintf(stderr, "%.*s: run me in a network namespace of my own (unshare --net), as scripts/fuzz does\n",
                 static_cast<int>(target.size()), target.data());
    std::exit(2);
  }
}

}  // namespace nudgelet::fuzz
