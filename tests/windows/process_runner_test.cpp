// Child programs on real CreateProcessW: exit codes come back whole, names are found by the
// system's search, and the power programs get the command lines Windows expects.
#include <windows.h>
#include <gtest/gtest.h>

#include "platform/win32/backends.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/os_win_error.hpp"
#include "windows/self_launch.hpp"

namespace nudgelet::platform::win32 {
namespace {

using testing::child_arguments;
using testing::self_path;

TEST(WindowsProcessRunner, ReportsTheChildsExitCode) {
  auto runner = make_process_runner();
  struct Case {
    std::string code;
    std::uint32_t expected;
  };
  for (const Case& c : {Case{"0", 0}, Case{"1190", 1190}, Case{"0xC0000005", 0xC0000005u}, Case{"0xFFFFFFFF", 0xFFFFFFFFu}}) {
    auto status = runner->run(self_path(), child_arguments("exit:" + c.code));
    ASSERT_TRUE(status) << status.error().display();
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Code, c.expected})) << c.code;
    EXPECT_EQ(status->success(), c.expected == 0);
  }
}

TEST(WindowsProcessRunner, FindsSystemProgramsByNameAndReportsMissingOnes) {
  auto runner = make_process_runner();
  // cmd.exe lives in the system directory, like rundll32.exe and shutdown.exe.
  auto status = runner->run("cmd", {"/c", "exit 7"});
  ASSERT_TRUE(status) << status.error().display();
  EXPECT_EQ(status->value, 7u);

  auto missing = runner->run("no-such-program-nudgelet", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ERROR_FILE_NOT_FOUND);
  EXPECT_NE(missing.error().display().find("(os error 2)"), std::string::npos);
}

TEST(WindowsProcessRunner, TheChildWritesToOurStandardOutput) {
  // Standard output made a pipe for the length of the run: the child's output lands in it.
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));  // not inheritable: the runner copies it
  HANDLE own = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, write_end);
  auto status = make_process_runner()->run("cmd", {"/c", "echo from the child"});
  SetStdHandle(STD_OUTPUT_HANDLE, own);
  CloseHandle(write_end);
  ASSERT_TRUE(status) << status.error().display();
  std::string output;
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(read_end, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
  CloseHandle(read_end);
  EXPECT_EQ(output.rfind("from the child", 0), 0u) << output;
}

TEST(WindowsProcessRunner, ArgumentsArriveAsTheyWereGiven) {
  // What the child reads back with CommandLineToArgvW is exactly the list that was passed.
  const std::vector<std::string> arguments{"plain", "with blank", "", "quote\"inside", "trail\\", "back\\\\\"slash",
                                           "\\\\?\\C:\\Users\\x y\\", "tab\there", "ü€😀"};
  auto line = command_line("C:\\Program Files\\tool.exe", arguments);
  ASSERT_TRUE(line);
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(line->c_str(), &count);
  ASSERT_NE(argv, nullptr);
  ASSERT_EQ(count, static_cast<int>(arguments.size()) + 1);
  EXPECT_EQ(std::wstring(argv[0]), L"C:\\Program Files\\tool.exe");
  for (std::size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(narrow(argv[i + 1]), arguments[i]) << i;
  LocalFree(argv);
}

TEST(WindowsProcessRunner, CommandLinesRefuseWhatNoCommandLineCarries) {
  EXPECT_FALSE(command_line("bad\"name", {}));
  EXPECT_FALSE(command_line("tool", {std::string("nul\0byte", 8)}));
}

TEST(WindowsProcessRunner, PowerProgramsAndTheirCommandLines) {
  // Only the command lines: none of these programs is ever started by a test.
  auto runner = make_process_runner();
  struct Case {
    PowerAction action;
    ProgramInvocation invocation;
    std::wstring line;
  };
  const Case cases[] = {
      {PowerAction::Sleep, {"rundll32.exe", {"powrprof.dll,SetSuspendState", "0,1,0"}},
       L"\"rundll32.exe\" powrprof.dll,SetSuspendState 0,1,0"},
      {PowerAction::Restart, {"shutdown", {"/r", "/t", "0"}}, L"\"shutdown\" /r /t 0"},
      {PowerAction::Shutdown, {"shutdown", {"/s", "/t", "0"}}, L"\"shutdown\" /s /t 0"},
      {PowerAction::Lock, {"rundll32.exe", {"user32.dll,LockWorkStation"}}, L"\"rundll32.exe\" user32.dll,LockWorkStation"},
      {PowerAction::Logoff, {"shutdown", {"/l"}}, L"\"shutdown\" /l"},
  };
  for (const Case& c : cases) {
    const ProgramInvocation invocation = runner->power_program(c.action);
    EXPECT_EQ(invocation, c.invocation);
    auto line = command_line(invocation.program, invocation.arguments);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, c.line);
  }
}

}  // namespace
}  // namespace nudgelet::platform::win32
