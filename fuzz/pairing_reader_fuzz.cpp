// The enrolment body reader, the pairing-status query reader and the enrolled device's name:
// the first byte picks which one gets the rest.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/routes/pairing.hpp"
#include "fuzz_common.hpp"
#include "support/text.hpp"

using namespace nudgelet;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      auto read = api::read_enroll_request(rest);
      if (!read) {
        (void)read.error().display();
        break;
      }
      const std::string name = api::enrolment_device_name(read->device_name, "192.168.1.50");
      // The settled name is valid text, never blank and never longer than the limit.
      if (!support::is_valid_utf8(name) || support::is_blank(name) ||
          support::count_scalars(name) > api::max_device_name_scalars)
        std::abort();
      break;
    }
    case 1: {
      auto read = api::read_status_query(rest);
      (void)read;
      break;
    }
    default: {
      // Names straight from bytes that need not be UTF-8 are a caller's mistake; only valid
      // text reaches enrolment_device_name from the reader.
      const std::string text = support::utf8_lossy(rest);
      (void)api::enrolment_device_name(text, "::1");
      break;
    }
  }
  return 0;
}
