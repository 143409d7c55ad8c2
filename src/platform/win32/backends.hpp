#pragma once
// The Windows implementations of the platform interfaces. native_platform makes one of each;
// tests make their own.

#include <memory>

#include "platform/credential_store.hpp"
#include "platform/desktop_integration.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/image_decoder.hpp"
#include "platform/input_sink.hpp"
#include "platform/network_adapters.hpp"
#include "platform/process_runner.hpp"
#include "platform/security_screen.hpp"

namespace nudgelet::platform::win32 {

// Windows Credential Manager: generic credentials named "<user>.<service>".
std::unique_ptr<CredentialStore> make_credential_store();
// SendInput, Get/SetCursorPos, VkKeyScanW + MapVirtualKeyW.
std::unique_ptr<InputSink> make_input_sink();
// CreateProcessW and the power programs of Windows.
std::unique_ptr<ProcessRunner> make_process_runner();
// The SoftwareSASGeneration policy, TokenUIAccess and sas.dll's SendSAS.
std::unique_ptr<SecurityScreen> make_security_screen();
// GetAdaptersAddresses and a Winsock route probe.
std::unique_ptr<NetworkAdapters> make_network_adapters();
// The HKCU Run value, the session's named mutex, uxtheme, MessageBoxW, explorer.exe.
std::unique_ptr<DesktopIntegration> make_desktop_integration();
// WIC.
std::unique_ptr<ImageDecoder> make_image_decoder();
// The message loop, Shell_NotifyIconW, popup menus and the popup window.
std::unique_ptr<DesktopShell> make_desktop_shell();

}  // namespace nudgelet::platform::win32
