#include "support/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace nudgelet::support {
namespace {

TEST(Error, CustomRendersMessageAndDebugForm) {
  Error e = Error::custom(ErrorKind::InvalidInput, "--config-path requires a path value");
  EXPECT_EQ(e.display(), "--config-path requires a path value");
  EXPECT_EQ(e.debug(), R"(Custom { kind: InvalidInput, error: "--config-path requires a path value" })");
}

TEST(Error, OsErrorCarriesItsCode) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.display(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), R"(Os { code: 2, kind: NotFound, message: "No such file or directory" })");
}

TEST(Error, DebugEscapesQuotesInMessages) {
  EXPECT_EQ(Error::other("say \"hi\"\n").debug(), R"(Custom { kind: Other, error: "say \"hi\"\n" })");
}

}  // namespace
}  // namespace nudgelet::support
