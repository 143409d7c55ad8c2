// The paired-device file reader: any bytes either parse or give a reader error; a parsed list is
// written back in a form that reads to an equal list.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_common.hpp"
#include "state/devices.hpp"

using namespace nudgelet;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = state::parse_devices(text);
  if (!parsed) {
    (void)parsed.error().display();
    return 0;
  }
  auto again = state::parse_devices(state::encode_devices(*parsed));
  if (!again || !state::device_lists_equal(*again, *parsed)) std::abort();
  // A presented token is looked up the way authentication does.
  state::DeviceRegistry registry{*parsed, std::nullopt};
  (void)state::find_device_by_token(registry, text.substr(0, 64));
  return 0;
}
