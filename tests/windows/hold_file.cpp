// Holds a file open without sharing it, as an editor, a backup or a virus scanner may:
//   nudgelet_hold_file <path> <milliseconds> [<file whose bytes to write>]
// Opens <path> for reading and writing with share mode 0, writes the bytes of the third file over
// its content when one is given, prints "held" on a line of its own, and closes it after the
// given time. Exit status 1 when the file cannot be opened or written.

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) {
    std::fputs("usage: nudgelet_hold_file <path> <milliseconds> [<text file>]\n", stderr);
    return 2;
  }
  std::string text;
  if (argc > 3) {
    HANDLE source = CreateFileW(argv[3], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (source == INVALID_HANDLE_VALUE) return 1;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(source, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    CloseHandle(source);
  }
  HANDLE held = CreateFileW(argv[1], GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "open failed: %lu\n", GetLastError());
    return 1;
  }
  if (argc > 3) {
    DWORD written = 0;
    if (!WriteFile(held, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written != text.size() ||
        !SetEndOfFile(held)) {
      std::fprintf(stderr, "write failed: %lu\n", GetLastError());
      return 1;
    }
  }
  std::puts("held");
  std::fflush(stdout);
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  CloseHandle(held);
  return 0;
}
