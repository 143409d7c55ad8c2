// The command and wake body readers: any bytes give a request or a 400/422-class reader error.
// The first byte picks the reader, so one corpus serves both.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/command.hpp"
#include "fuzz_common.hpp"

using namespace nudgelet;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    auto read = control::read_wake_request(body);
    if (!read) (void)read.error().display();
  } else {
    auto read = control::read_command_request(body);
    if (!read) (void)read.error().display();
  }
  return 0;
}
