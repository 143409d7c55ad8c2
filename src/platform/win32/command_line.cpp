#include "platform/win32/command_line.hpp"

#include "platform/win32/os_win_error.hpp"

namespace nudgelet::platform::win32 {

namespace {

using support::Error;
using support::ErrorKind;
using support::fail;

void append_argument(std::wstring& line, std::wstring_view argument) {
  const bool quote = argument.empty() || argument.find_first_of(L" \t\n\v\"") != std::wstring_view::npos;
  if (!quote) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only in front of a quote: double them there.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');  // the closing quote follows
  line += L'"';
}

}  // namespace

support::Result<std::wstring> command_line(std::string_view program, const std::vector<std::string>& arguments) {
  if (program.find('"') != std::string_view::npos)
    return fail(Error::custom(ErrorKind::InvalidInput, "program path has embedded quote"));
  auto has_nul = [](std::string_view text) { return text.find('\0') != std::string_view::npos; };
  if (has_nul(program)) return fail(Error::custom(ErrorKind::InvalidInput, "nul byte found in provided data"));
  // The program name is read up to the closing quote, without escapes.
  std::wstring line = L"\"" + widen(program) + L"\"";
  for (const std::string& argument : arguments) {
    if (has_nul(argument)) return fail(Error::custom(ErrorKind::InvalidInput, "nul byte found in provided data"));
    line += L' ';
    append_argument(line, widen(argument));
  }
  return line;
}

}  // namespace nudgelet::platform::win32
