// Windows Credential Manager through the real Cred* calls, in the test's own Wine prefix.
#include <windows.h>
#include <wincred.h>
#include <gtest/gtest.h>

#include <cstring>

#include "platform/win32/backends.hpp"

namespace nudgelet::platform::win32 {
namespace {

constexpr std::string_view service = "Nudgelet Companion";
constexpr std::string_view user = "pairing-token";
// Target name the store is expected to use, the user, a dot, then the service; the tests read and
// write the credential directly under it.
constexpr const wchar_t* target = L"pairing-token.Nudgelet Companion";

class WindowsCredentialStoreTest : public ::testing::Test {
 protected:
  // Deleting before and after each test, with the result ignored, makes every test start with no
  // credential under the target and leave none behind in the prefix.
  void SetUp() override { CredDeleteW(target, CRED_TYPE_GENERIC, 0); }
  void TearDown() override { CredDeleteW(target, CRED_TYPE_GENERIC, 0); }

  std::unique_ptr<CredentialEntry> entry() {
    auto opened = store_->open_entry(service, user);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  // Stores a blob of raw bytes the way another program could have.
  static void write_raw_blob(std::string blob) {
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(target);
    credential.UserName = const_cast<wchar_t*>(L"pairing-token");
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    ASSERT_TRUE(CredWriteW(&credential, 0));
  }

  std::unique_ptr<CredentialStore> store_ = make_credential_store();
};

TEST_F(WindowsCredentialStoreTest, RoundTripInTheStoredForm) {
  auto token = entry();
  // The blanks at both ends must come back unchanged, and the emoji takes a surrogate pair, so the
  // secret is 11 UTF-16 units.
  ASSERT_TRUE(token->write_secret(" 3f2b-Ü-😀 "));

  // The form earlier runs stored: generic, by target name, enterprise persistence, UTF-16LE blob
  // without a terminator.
  PCREDENTIALW raw = nullptr;
  ASSERT_TRUE(CredReadW(target, CRED_TYPE_GENERIC, 0, &raw));
  EXPECT_EQ(raw->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(raw->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(std::wstring(raw->UserName), L"pairing-token");
  EXPECT_EQ(raw->AttributeCount, 0u);
  const std::u16string expected = u" 3f2b-Ü-😀 ";
  // Each UTF-16 unit is two bytes: the 11 units give a 22-byte blob, with no terminator counted.
  ASSERT_EQ(raw->CredentialBlobSize, expected.size() * 2);
  EXPECT_EQ(std::memcmp(raw->CredentialBlob, expected.data(), raw->CredentialBlobSize), 0);
  // CredReadW allocates the record it returns, so it is given back with CredFree once inspected.
  CredFree(raw);

  auto read = token->read_secret();
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, std::optional<std::string>(" 3f2b-Ü-😀 "));
}

TEST_F(WindowsCredentialStoreTest, OverwriteDeleteAndMissingEntries) {
  auto token = entry();
  // Reading an entry that was never written succeeds with an empty optional rather than failing.
  auto nothing = token->read_secret();
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());

  ASSERT_TRUE(token->write_secret("first"));
  ASSERT_TRUE(entry()->write_secret("second"));  // a fresh handle reaches the same entry
  EXPECT_EQ(*token->read_secret(), std::optional<std::string>("second"));

  auto deleted = token->delete_secret();
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(*deleted);
  // Deleting an entry that is already gone still succeeds, returning false instead of an error.
  auto again = token->delete_secret();
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_FALSE(*again);
  EXPECT_FALSE(token->read_secret()->has_value());
}

TEST_F(WindowsCredentialStoreTest, BlobsThatAreNotUtf16AreReadFailures) {
  // "abc" has an odd byte count, so it is not whole UTF-16 units; the other two, read
  // little-endian, hold a surrogate with no partner. Each blob replaces the one before under the
  // same target.
  for (const std::string& blob : {std::string("abc"), std::string("\x00\xD8", 2), std::string("\x00\xDC\x41\x00", 4)}) {
    write_raw_blob(blob);
    auto read = entry()->read_secret();
    EXPECT_FALSE(read) << blob.size();
  }
}

TEST_F(WindowsCredentialStoreTest, SecretsOverTheStoresLimitAreRefused) {
  auto token = entry();
  // 2000 characters become 4000 bytes of UTF-16, over the limit, so the write fails and leaves the
  // entry absent.
  EXPECT_FALSE(token->write_secret(std::string(2000, 'x')));
  EXPECT_FALSE(token->read_secret()->has_value());  // nothing was stored
  ASSERT_TRUE(token->write_secret(std::string(1280, 'x')));  // 2560 bytes: the largest that fits
  EXPECT_EQ(token->read_secret()->value().size(), 1280u);
}

}  // namespace
}  // namespace nudgelet::platform::win32
