// Child programs through CreateProcessW: the name is resolved by CreateProcessW's own search
// for executables, the command line quoted as the C runtime reads it back, and the child
// inherits this process's standard handles (and no other handle), environment and working
// directory. The caller's thread waits for the child without a time limit.
#include <windows.h>

#include <array>
#include <vector>

#include "platform/win32/backends.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/os_win_error.hpp"

namespace nudgelet::platform::win32 {

namespace {

using support::fail;

class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle) : handle_(handle) {}
  ~OwnedHandle() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  void reset(HANDLE handle) {
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Inheritable copies of the standard handles that exist; a GUI process may have none.
struct InheritedHandles {
  std::array<OwnedHandle, 3> copies;  // input, output, error
  std::vector<HANDLE> list;

  InheritedHandles() {
    const std::array<DWORD, 3> which{STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (std::size_t i = 0; i < which.size(); ++i) {
      HANDLE own = GetStdHandle(which[i]);
      if (own == nullptr || own == INVALID_HANDLE_VALUE) continue;
      HANDLE copy = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        continue;
      }
      copies[i].reset(copy);
      list.push_back(copy);
    }
  }
};

// The attribute list that limits inheritance to the standard handles.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE>& handles) {
    if (handles.empty()) return;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    initialized_ = true;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                   handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return;
    }
    list_ = list;
  }
  ~HandleListAttribute() {
    if (initialized_) DeleteProcThreadAttributeList(reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data()));
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  // Null when the list could not be made; then nothing is inherited.
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  bool initialized_ = false;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

class WindowsProcessRunner final : public ProcessRunner {
 public:
  support::Result<ExitStatus> run(std::string_view program, const std::vector<std::string>& arguments) override {
    auto line = command_line(program, arguments);
    if (!line) return fail(line.error());

    InheritedHandles handles;
    HandleListAttribute attribute(handles.list);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(STARTUPINFOW);
    DWORD flags = 0;
    BOOL inherit = FALSE;
    if (attribute.get() != nullptr) {
      startup.StartupInfo.cb = sizeof(STARTUPINFOEXW);
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdInput = handles.copies[0].get();
      startup.StartupInfo.hStdOutput = handles.copies[1].get();
      startup.StartupInfo.hStdError = handles.copies[2].get();
      startup.lpAttributeList = attribute.get();
      flags = EXTENDED_STARTUPINFO_PRESENT;
      inherit = TRUE;
    }

    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line->data(), nullptr, nullptr, inherit, flags, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
      return fail(last_error());
    }
    OwnedHandle process(info.hProcess);
    CloseHandle(info.hThread);

    if (WaitForSingleObject(process.get(), INFINITE) == WAIT_FAILED) return fail(last_error());
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) return fail(last_error());
    return ExitStatus{ExitStatus::Kind::Code, code};
  }

  ProgramInvocation power_program(PowerAction action) const override {
    switch (action) {
      case PowerAction::Sleep: return {"rundll32.exe", {"powrprof.dll,SetSuspendState", "0,1,0"}};
      case PowerAction::Restart: return {"shutdown", {"/r", "/t", "0"}};
      case PowerAction::Shutdown: return {"shutdown", {"/s", "/t", "0"}};
      case PowerAction::Lock: return {"rundll32.exe", {"user32.dll,LockWorkStation"}};
      case PowerAction::Logoff: return {"shutdown", {"/l"}};
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_process_runner() { return std::make_unique<WindowsProcessRunner>(); }

}  // namespace nudgelet::platform::win32
