#pragma once
// One adapter of GetAdaptersAddresses in the program's terms; apart, so that tests can hand it
// adapters of their own making.

#include <winsock2.h>
#include <iphlpapi.h>

#include "platform/network_adapters.hpp"

namespace nudgelet::platform::win32 {

NetworkAdapter adapter_from(const IP_ADAPTER_ADDRESSES& native);

}  // namespace nudgelet::platform::win32
