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

// Stored files, logs and peers see the display text: a context only puts its prefix in front.
TEST(Error, ContextKeepsCodeKindAndTheDisplayTextBehindItsPrefix) {
  const Error os = Error::from_errno(EMFILE);
  const Error once = os.context("failed to read /data/nudgelet.config.json");
  EXPECT_EQ(once.os_code(), EMFILE);
  EXPECT_EQ(once.kind(), ErrorKind::TooManyOpenFiles);
  EXPECT_EQ(once.display(), "failed to read /data/nudgelet.config.json: " + os.display());
  EXPECT_EQ(once.debug(), "Custom { kind: TooManyOpenFiles, error: \"" + once.display() + "\" }");
  const Error twice = once.context("reload");
  EXPECT_EQ(twice.os_code(), EMFILE);
  EXPECT_EQ(twice.display(), "reload: " + once.display());

  const Error custom = Error::custom(ErrorKind::InvalidData, "bad").context("outer");
  EXPECT_EQ(custom.kind(), ErrorKind::InvalidData);
  EXPECT_EQ(custom.os_code(), std::nullopt);
  EXPECT_EQ(custom.display(), "outer: bad");
}

TEST(Error, TransientKindsSayNothingAboutTheFile) {
  for (int code : {EMFILE, ENFILE, ENOMEM, EINTR, EAGAIN})
    EXPECT_TRUE(is_transient(Error::from_errno(code).kind())) << code;
  for (int code : {EACCES, EPERM, ENOENT, EISDIR, ENXIO, EIO, EFBIG})
    EXPECT_FALSE(is_transient(Error::from_errno(code).kind())) << code;
  EXPECT_EQ(Error::from_errno(EFBIG).kind(), ErrorKind::FileTooLarge);
}

}  // namespace
}  // namespace nudgelet::support
