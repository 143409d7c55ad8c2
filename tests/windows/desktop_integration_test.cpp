// The desktop helpers on real Windows calls: the Run value in the test prefix's HKCU, the named
// mutex across processes, uxtheme, the final path name, and a message box answered by the test.
#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include "platform/win32/backends.hpp"
#include "platform/win32/desktop_integration.hpp"
#include "platform/win32/os_win_error.hpp"
#include "support/ids.hpp"
#include "windows/self_launch.hpp"

namespace nudgelet::platform::win32 {
namespace {

namespace fs = std::filesystem;

// Reads the Run value straight from the registry, apart from the code under test; any failure, a
// missing value included, yields nullopt. The size is in bytes, the 2048 of the buffer, and
// RRF_RT_REG_SZ refuses a value of another type.
std::optional<std::wstring> read_run_value() {
  wchar_t buffer[1024]{};
  DWORD size = sizeof buffer;
  const LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                                      L"Nudgelet Companion", RRF_RT_REG_SZ, nullptr, buffer, &size);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(buffer);
}

TEST(WindowsStartupEntry, WritesTheQuotedPathAndDeletesTwice) {
  auto desktop = make_desktop_integration();
  const fs::path exe = L"C:\\Program Files\\Nudgelet Companion\\nudgelet-companion.exe";

  EXPECT_TRUE(desktop->set_launch_on_startup(true, exe));
  // The path holds blanks, so the stored text is the whole path in double quotes.
  EXPECT_EQ(read_run_value(), std::optional<std::wstring>(L"\"C:\\Program Files\\Nudgelet Companion\\nudgelet-companion.exe\""));
  EXPECT_TRUE(desktop->set_launch_on_startup(true, exe));  // written again, same text

  EXPECT_TRUE(desktop->set_launch_on_startup(false, exe));
  EXPECT_EQ(read_run_value(), std::nullopt);
  EXPECT_TRUE(desktop->set_launch_on_startup(false, exe));  // the value is not there: still success
}

TEST(WindowsStartupEntry, RegistryStatusesBecomeTheRegistrationTexts) {
  // The three statuses stand for opening the key, setting or deleting the value, and closing the
  // key, as the expected texts show.
  struct Case {
    bool enabled;
    RunValueSteps steps;
    std::optional<std::string> error;
  };
  // ERROR_FILE_NOT_FOUND from the middle step is success only when disabling; when enabling it is
  // an error shown as error 2. A failed close replaces any earlier error in the text.
  const std::vector<Case> cases = {
      {true, {0, 0, 0}, std::nullopt},
      {false, {0, 0, 0}, std::nullopt},
      {false, {0, ERROR_FILE_NOT_FOUND, 0}, std::nullopt},  // the value was not there
      {true, {5, 0, 0}, "failed to open the Nudgelet startup registry key: error 5"},
      {false, {5, 0, 0}, "failed to open the Nudgelet startup registry key: error 5"},
      {true, {0, 5, 0}, "failed to enable Nudgelet startup registration: error 5"},
      {true, {0, ERROR_FILE_NOT_FOUND, 0}, "failed to enable Nudgelet startup registration: error 2"},
      {false, {0, 1018, 0}, "failed to disable Nudgelet startup registration: error 1018"},
      {true, {0, 5, 6}, "failed to close the Nudgelet startup registry key: error 6"},  // the close wins
      {false, {0, 0, 6}, "failed to close the Nudgelet startup registry key: error 6"},
  };
  for (const Case& c : cases) {
    const auto outcome = run_value_outcome(c.enabled, c.steps);
    if (!c.error) {
      EXPECT_TRUE(outcome) << outcome.error().display();
    } else {
      ASSERT_FALSE(outcome) << *c.error;
      EXPECT_EQ(outcome.error().display(), *c.error);
    }
  }
}

TEST(WindowsSingleInstance, AnotherProcessIsRefusedWhileTheLockIsHeld) {
  auto desktop = make_desktop_integration();
  auto runner = make_process_runner();
  // Runs this test binary again as a child in its instance mode and returns its exit value; a run
  // that fails is flagged by EXPECT_TRUE and gives 0.
  auto child_outcome = [&] {
    auto status = runner->run(testing::self_path(), testing::child_arguments("instance"));
    EXPECT_TRUE(status);
    return status ? status->value : 0;
  };

  // The lock is held here before the child starts, so the child's attempt meets a lock held by
  // another process.
  auto held = desktop->acquire_single_instance();
  ASSERT_TRUE(held) << held.error().display();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ(child_outcome(), testing::child_lock_held_elsewhere);
  auto second = desktop->acquire_single_instance();  // also refused within the same process
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());

  (*held)->release();
  EXPECT_EQ(child_outcome(), testing::child_got_lock);
  auto again = desktop->acquire_single_instance();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->has_value());
}

TEST(WindowsDarkMenus, ReportWhetherTheDarkModeExportExists) {
  HMODULE uxtheme = LoadLibraryW(L"uxtheme.dll");
  // The export is looked up by ordinal 135, not by name; enable_dark_menus must report true
  // exactly when uxtheme loads and that ordinal resolves.
  const bool exported = uxtheme != nullptr && GetProcAddress(uxtheme, reinterpret_cast<LPCSTR>(ULONG_PTR{135})) != nullptr;
  if (uxtheme != nullptr) FreeLibrary(uxtheme);
  EXPECT_EQ(make_desktop_integration()->enable_dark_menus(), exported);
}

TEST(WindowsCanonicalPath, GivesTheOrdinaryFinalName) {
  const fs::path dir = fs::temp_directory_path() / ("nudgelet win " + *support::new_uuid_v4());
  fs::create_directories(dir / "inner");
  auto desktop = make_desktop_integration();
  wchar_t long_name[1024]{};
  // GetLongPathNameW expands any short 8.3 components of the temp path, giving the form
  // canonical_path must reproduce.
  ASSERT_NE(GetLongPathNameW((dir / "inner").c_str(), long_name, 1024), 0u);

  auto canonical = desktop->canonical_path(dir / "inner" / ".." / "inner");
  ASSERT_TRUE(canonical) << canonical.error().display();
  EXPECT_EQ(canonical->wstring(), std::wstring(long_name));  // C:\..., as Explorer takes it

  EXPECT_FALSE(desktop->canonical_path(dir / "missing"));
  EXPECT_EQ(desktop->file_manager(), (FileManager{"explorer.exe", false}));
  fs::remove_all(dir);
}

bool running_under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Only Wine's ntdll exports wine_get_version, so its presence tells the test it runs under Wine.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsCanonicalPath, AFolderDeeperThanMaxPathKeepsTheExtendedName) {
  const fs::path dir = fs::temp_directory_path() / ("nudgelet win " + *support::new_uuid_v4());
  fs::create_directories(dir);
  wchar_t parent[1024]{};
  ASSERT_NE(GetLongPathNameW(dir.c_str(), parent, 1024), 0u);
  // Made through the extended-length form, as only that reaches so deep.
  std::wstring deep = parent;
  std::vector<std::wstring> made;
  // Components of 40 characters are added until the path reaches MAX_PATH plus 20, 280 characters;
  // each directory is created as it is added because CreateDirectoryW makes one level at a time.
  while (deep.size() < MAX_PATH + 20) {
    deep += L"\\" + std::wstring(40, L'd');
    made.push_back(L"\\\\?\\" + deep);
    ASSERT_TRUE(CreateDirectoryW(made.back().c_str(), nullptr)) << GetLastError();
  }
  auto canonical = make_desktop_integration()->canonical_path(made.back());
  // Folders are removed deepest first, as RemoveDirectoryW removes only empty ones, and before any
  // assertion, so a failure leaves nothing behind.
  for (auto folder = made.rbegin(); folder != made.rend(); ++folder) RemoveDirectoryW(folder->c_str());
  fs::remove_all(dir);

  // Wine cannot return such a name, so there a failure skips the test; elsewhere it must succeed.
  if (!canonical && running_under_wine()) {
    GTEST_SKIP() << "Wine's GetFinalPathNameByHandleW gives no name longer than MAX_PATH: " << canonical.error().display();
  }
  ASSERT_TRUE(canonical) << canonical.error().display();
  EXPECT_EQ(canonical->wstring(), L"\\\\?\\" + deep);  // it has no ordinary form
}

TEST(WindowsCanonicalPath, TheOrdinaryFormOfAFinalName) {
  // 3 + 256 = 259 characters, one below MAX_PATH's 260, which counts the terminator; unc_259 is
  // likewise 15 + 244 = 259.
  const std::wstring drive_259 = L"C:\\" + std::wstring(256, L'a');  // the longest MAX_PATH allows
  const std::wstring unc_259 = L"\\\\server\\share\\" + std::wstring(244, L'a');
  // The prefix is dropped only when the result is at most 259 characters and has no component the
  // ordinary form would alter; one more character keeps the extended name. The UNC form loses
  // "UNC" and gains a backslash, "unc" matches too, and console, COMA and LPT10 are not device
  // names, so they shorten.
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"\\\\?\\C:\\users\\ana\\AppData\\Roaming\\Nudgelet Companion",
       L"C:\\users\\ana\\AppData\\Roaming\\Nudgelet Companion"},
      {L"\\\\?\\d:\\", L"d:\\"},
      {L"\\\\?\\UNC\\server\\share\\Nudgelet Companion", L"\\\\server\\share\\Nudgelet Companion"},
      {L"\\\\?\\unc\\server\\share", L"\\\\server\\share"},
      {L"\\\\?\\" + drive_259, drive_259},
      {L"\\\\?\\" + drive_259 + L"a", L"\\\\?\\" + drive_259 + L"a"},  // longer than MAX_PATH
      {L"\\\\?\\UNC" + unc_259.substr(1), unc_259},
      {L"\\\\?\\UNC" + unc_259.substr(1) + L"a", L"\\\\?\\UNC" + unc_259.substr(1) + L"a"},
      // Components the ordinary form would strip or read as devices.
      {L"\\\\?\\C:\\data\\ends with a dot.", L"\\\\?\\C:\\data\\ends with a dot."},
      {L"\\\\?\\C:\\ends with a blank \\data", L"\\\\?\\C:\\ends with a blank \\data"},
      {L"\\\\?\\C:\\data\\CON", L"\\\\?\\C:\\data\\CON"},
      {L"\\\\?\\C:\\nul.txt\\data", L"\\\\?\\C:\\nul.txt\\data"},
      {L"\\\\?\\UNC\\server\\share\\com1", L"\\\\?\\UNC\\server\\share\\com1"},
      {L"\\\\?\\C:\\console\\COMA\\LPT10", L"C:\\console\\COMA\\LPT10"},
      // Nothing to shorten.
      {L"\\\\?\\Volume{0b1f3c2e-0000-0000-0000-100000000000}\\data",
       L"\\\\?\\Volume{0b1f3c2e-0000-0000-0000-100000000000}\\data"},
      {L"C:\\already\\ordinary", L"C:\\already\\ordinary"},
  };
  for (const auto& [final_name, ordinary] : cases) {
    EXPECT_EQ(ordinary_path_form(final_name), ordinary) << narrow(final_name);
  }
}

// Presses a button of the message box with this caption once it shows up.
void answer_dialog_when_shown(const wchar_t* caption, int button, std::atomic<bool>& answered) {
  // Polls every 20 ms for up to 20 seconds; if the box never appears, answered stays false and the
  // test's assertion reports it.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < give_up) {
    // #32770 is the window class of dialog boxes, which message boxes use; the caption picks out
    // the test's box.
    HWND dialog = FindWindowW(L"#32770", caption);
    if (dialog != nullptr && IsWindowVisible(dialog)) {  // shown once it is set up
      // A message box's buttons have IDYES, IDNO and the like as control IDs, so the ID finds the
      // button; BM_CLICK is posted, so this thread never waits on the dialog's thread.
      if (HWND control = GetDlgItem(dialog, button)) {
        PostMessageW(control, BM_CLICK, 0, 0);
        answered = true;
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(WindowsConfirmDialog, ReturnsTheButtonTheUserPressed) {
  auto desktop = make_desktop_integration();
  for (auto [button, expected] : {std::pair{IDYES, Answer::Yes}, std::pair{IDNO, Answer::No}}) {
    std::atomic<bool> answered{false};
    // The answerer starts first because show_yes_no_dialog blocks until a button is pressed; the
    // check mark in the caption means the text conversion must be exact for FindWindowW to match.
    std::thread answerer(answer_dialog_when_shown, L"Nudgelet test ✓", button, std::ref(answered));
    const Answer answer = desktop->show_yes_no_dialog("Nudgelet test ✓", "Pair with this phone?");
    answerer.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer, expected);
  }
}

TEST(WindowsConfirmDialog, OnlyIdYesIsYesAndAFailedBoxIsNotShown) {
  EXPECT_EQ(message_box_answer(IDYES), Answer::Yes);
  EXPECT_EQ(message_box_answer(IDNO), Answer::No);
  EXPECT_EQ(message_box_answer(IDCANCEL), Answer::No);
  // 0 is what MessageBox returns on failure, so it maps to NotShown, while IDCANCEL counts as No.
  EXPECT_EQ(message_box_answer(0), Answer::NotShown);
}

}  // namespace
}  // namespace nudgelet::platform::win32
