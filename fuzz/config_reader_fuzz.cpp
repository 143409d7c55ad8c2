// The configuration file reader: any bytes either parse or give a reader error, and whatever
// parses is written back in a form that reads to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_common.hpp"
#include "state/config.hpp"

using namespace nudgelet;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = state::parse_config(text);
  if (!parsed) {
    (void)parsed.error().display();
    return 0;
  }
  state::AppConfig config = *parsed;
  state::repair_config(config);
  auto again = state::parse_config(state::encode_config(*parsed));
  if (!again || !(*again == *parsed)) std::abort();  // the writer and the reader disagree
  return 0;
}
