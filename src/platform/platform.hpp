#pragma once
// One backend of each platform interface, as references: what the program entry builds once and
// passes down to everything that reaches the machine. A view: the backends are owned elsewhere
// (native_platform.hpp for the program, tests/fakes for tests) and outlive every copy of it.
// Each interface lives in its own header beside this one.

namespace nudgelet::platform {

class CredentialStore;     // credential_store.hpp
class InputSink;           // input_sink.hpp
class ProcessRunner;       // process_runner.hpp
class SecurityScreen;      // security_screen.hpp
class NetworkAdapters;     // network_adapters.hpp
class DesktopIntegration;  // desktop_integration.hpp
class ImageDecoder;        // image_decoder.hpp
class DesktopShell;        // desktop_shell.hpp
class FileReader;          // file_reader.hpp

struct Platform {
  CredentialStore& credential_store;
  InputSink& input;
  ProcessRunner& processes;
  SecurityScreen& security_screen;
  NetworkAdapters& network;
  DesktopIntegration& desktop;
  ImageDecoder& images;
  DesktopShell& desktop_shell;
  FileReader& files;
};

}  // namespace nudgelet::platform
