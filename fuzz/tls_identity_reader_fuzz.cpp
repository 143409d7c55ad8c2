// The TLS identity file reader (JSON, then the PEM texts inside it): any bytes give an identity
// or an error, and a fingerprint is always 64 lower-case hex digits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_common.hpp"
#include "state/tls.hpp"

using namespace nudgelet;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto identity = state::parse_stored_tls_identity(bytes);
  if (identity) {
    const std::string& fp = identity->fingerprint;
    if (fp.size() != 64 || fp.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
  } else {
    (void)identity.error().display();
  }
  // The PEM reader on its own, on the raw bytes.
  (void)state::fingerprint_certificate_pem(bytes);
  return 0;
}
