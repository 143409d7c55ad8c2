// The child modes of the test executable (see self_launch.hpp), run from a static initializer so
// they act before googletest's main.
#include "windows/self_launch.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <windows.h>

#include <cstdlib>
#include <string_view>

#include "platform/win32/backends.hpp"
#include "platform/win32/os_win_error.hpp"
#include "state/tls.hpp"

namespace nudgelet::testing {

namespace {

// Must match the text child_arguments prepends, or a child would never see its mode.
constexpr std::wstring_view child_flag = L"--nudgelet-child=";

// Returns the child's exit code; any unknown mode gives 99.
unsigned run_child(std::wstring_view mode) {
  if (mode.starts_with(L"exit:")) {
    const std::string number = platform::win32::narrow(mode.substr(5));
    // Base 0 lets strtoul take decimal or 0x hex: "1190" gives 1190 and "0xC0000005" gives
    // 3221225477.
    return static_cast<unsigned>(std::strtoul(number.c_str(), nullptr, 0));
  }
  if (mode == L"tls-start" || mode == L"tls-start-reading-config") {
    if (mode == L"tls-start") {
      state::initialize_openssl();
    } else {
      OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    }
    // 1 when the started library has FIPS enabled as a default property, else 0.
    return EVP_default_properties_is_fips_enabled(nullptr) ? 1 : 0;
  }
  if (mode == L"instance") {
    auto lock = platform::win32::make_desktop_integration()->acquire_single_instance();
    // A failed attempt gives 12; otherwise 10 when this process holds the lock, 11 when another
    // one does.
    if (!lock) return child_lock_error;
    return *lock ? child_got_lock : child_lock_held_elsewhere;
  }
  return 99;
}

// A namespace-scope initializer runs before main, so a child leaves through ExitProcess before
// googletest starts; a normal run finds no flag and continues.
const bool child_mode_handled = [] {
  const std::wstring_view line = GetCommandLineW();
  const std::size_t at = line.find(child_flag);
  if (at == std::wstring_view::npos) return false;
  std::wstring_view mode = line.substr(at + child_flag.size());
  // The mode ends at the first blank or quote, so a closing quote around a quoted argument is not
  // taken into it.
  mode = mode.substr(0, mode.find_first_of(L" \""));
  ExitProcess(run_child(mode));
}();

}  // namespace

std::string self_path() {
  // 32768 wide characters hold the longest extended-length path; the buffer is then cut to the
  // length the call returns.
  std::wstring buffer(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return platform::win32::narrow(buffer);
}

std::vector<std::string> child_arguments(const std::string& mode) { return {"--nudgelet-child=" + mode}; }

}  // namespace nudgelet::testing
