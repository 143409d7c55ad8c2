#pragma once
// The platform services the portable core calls. The entry point installs the native backend
// (install_native_services, in the backend library); tests install fakes. Each interface lives
// in its own header beside this one.

namespace nudgelet::platform {

class CredentialStore;     // credential_store.hpp
class InputSink;           // input_sink.hpp
class ProcessRunner;       // process_runner.hpp
class SecurityScreen;      // security_screen.hpp
class NetworkAdapters;     // network_adapters.hpp
class DesktopIntegration;  // desktop_integration.hpp
class ImageDecoder;        // image_decoder.hpp
class DesktopShell;        // desktop_shell.hpp

struct Services {
  CredentialStore* credential_store = nullptr;
  InputSink* input = nullptr;
  ProcessRunner* processes = nullptr;
  SecurityScreen* security_screen = nullptr;
  NetworkAdapters* network = nullptr;
  DesktopIntegration* desktop = nullptr;
  ImageDecoder* images = nullptr;
  DesktopShell* desktop_shell = nullptr;
};

// The process-wide set. Set once at start-up (or by a test fixture) before any thread uses it.
Services& services();

// Installs this platform's implementations (defined by the backend library).
void install_native_services();

// Installs `replacement` for the life of this object and restores the previous set after; for tests.
class ScopedServices {
 public:
  explicit ScopedServices(const Services& replacement) : previous_(services()) { services() = replacement; }
  ~ScopedServices() { services() = previous_; }
  ScopedServices(const ScopedServices&) = delete;
  ScopedServices& operator=(const ScopedServices&) = delete;

 private:
  Services previous_;
};

}  // namespace nudgelet::platform
