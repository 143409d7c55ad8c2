// Boost assertions stay on in debug and fuzzing builds (they are good oracles), routed here so
// that one known false alarm of the system's Beast can be told apart from real failures.

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace boost {

void assertion_failed(char const* expr, char const* function, char const* file, long line) {
  // Beast 1.81 asserts that at least 5 bytes of a chunk header were seen once its end was
  // scanned, but a final chunk "0\r\n" followed by the trailer's "\r" arrives as 4; the code after
  // the assertion handles that (it asks for more), and Beast 1.86 relaxed the assertion.
  if (std::strcmp(expr, "n >= 5") == 0 && std::strstr(file, "beast/http/impl/basic_parser.ipp")) return;
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, function, expr);
  std::abort();
}

void assertion_failed_msg(char const* expr, char const* msg, char const* function, char const* file, long line) {
  std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed: %s\n", file, line, function, expr, msg);
  std::abort();
}

}  // namespace boost
