// Where the pairing token lives: the entry operations, ensure/rotate/reset, and the blob form.
#include "state/credential_store.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "state/config.hpp"
#include "state_fixture.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

namespace nudgelet::state {
namespace {

using testing_support::put;
using testing_support::slurp;
namespace log = support::log;

// The log texts below are matched exactly, so a changed message in the store code must be changed
// here too; `backend` is the log target the tests expect for failures inside the store itself,
// while fallbacks to the file are logged under "nudgelet_companion::config".
constexpr std::string_view backend = "nudgelet_companion::credential_store::backend";
constexpr std::string_view open_failed = "could not open the OS credential store";
constexpr std::string_view read_failed = "failed to read the pairing token from the OS credential store";
constexpr std::string_view delete_failed = "failed to delete the pairing token from the OS credential store";
constexpr std::string_view delete_open_failed = "could not open the OS credential store to delete the pairing token";
constexpr std::string_view kept_in_file = "OS credential store unavailable; keeping the pairing token in the config file";
constexpr std::string_view rotated_in_file = "OS credential store unavailable; rotated token will be kept in the config file";

// The shape of a version 4 UUID: the third group starts with 4 and the fourth with one of 8, 9, a
// or b; generated tokens are expected to match it in full.
const std::regex uuid_form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// `load` goes through the fake store `store_`, while `saved` reads the file text alone, so a test
// can compare what the caller got with what reached the disk.
class TokenStore : public testing_support::StateTest {
 protected:
  // A failed load marks the test failed but still returns a default record, so the expectations
  // that follow run and report too.
  AppConfig load() {
    auto config = load_config_at(store_, files_, config_file());
    EXPECT_TRUE(config) << config.error().display();
    return config.value_or(AppConfig{});
  }
  // Parses only the bytes on disk and ignores the store, giving nullopt when the file does not
  // parse.
  std::optional<AppConfig> saved() {
    auto c = parse_config(slurp(config_file()));
    return c ? std::optional<AppConfig>(*c) : std::nullopt;
  }
};

// Blank means whitespace only, a multibyte Unicode space included; a secret with text is returned
// untrimmed, and neither an absent entry nor a blank one logs anything.
TEST_F(TokenStore, ReadGivesOnlyNonBlankSecretsAsStored) {
  log::Capture capture;
  EXPECT_EQ(read_stored_token(store_), std::nullopt);  // no entry
  store_.set_secret(" \t\xe3\x80\x80\n");
  EXPECT_EQ(read_stored_token(store_), std::nullopt);  // blank
  store_.set_secret("  tok  ");
  EXPECT_EQ(read_stored_token(store_), "  tok  ");
  EXPECT_TRUE(capture.events().empty());
}

// Each case gets a fresh fake store and a fresh capture, so the single warning seen belongs to
// that case; "abc" has an odd byte count and cannot hold two-byte units, and "\x00\xd8" is the
// little-endian unit 0xD800, a high surrogate with nothing after it.
TEST_F(TokenStore, ReadFailuresAreLoggedAndGiveNothing) {
  struct Case {
    const char* name;
    std::function<void(fakes::FakeCredentialStore&)> setup;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"odd-length blob", [](auto& s) { s.set_blob("abc"); }, read_failed},
      {"unpaired surrogate", [](auto& s) { s.set_blob(std::string("\x00\xd8", 2)); }, read_failed},
      {"read refused", [](auto& s) { s.fail_read("locked"); }, read_failed},
      {"open refused", [](auto& s) { s.fail_open("no session"); }, open_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeCredentialStore store;
    c.setup(store);
    log::Capture capture;
    EXPECT_EQ(read_stored_token(store), std::nullopt);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, c.message);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, backend);
    EXPECT_FALSE(events[0].field("error").value_or("").empty());
  }
}

// After an open failure, the open and the read together log `open_failed` once, and the delete
// logs its own message; the load then falls back to the file, and the token it returns is the one
// written there.
TEST_F(TokenStore, StoreThatCannotBeOpenedFailsEveryOperation) {
  store_.fail_open("no session bus");
  log::Capture capture;
  EXPECT_FALSE(open_token_entry(store_));
  EXPECT_EQ(read_stored_token(store_), std::nullopt);
  EXPECT_EQ(capture.find(open_failed).size(), 1u);
  EXPECT_FALSE(store_token(store_, "x"));
  delete_stored_token(store_);
  EXPECT_EQ(capture.find(delete_open_failed).size(), 1u);

  AppConfig config = load();
  EXPECT_EQ(config.token_storage, TokenStorage::file);
  EXPECT_EQ(capture.find(kept_in_file).size(), 1u);
  EXPECT_EQ(saved()->api_token, config.api_token);
}

// Deleting when there is no entry and deleting an existing entry are both silent; only a refused
// delete logs, carrying the store's error text in its `error` field.
TEST_F(TokenStore, DeleteIsQuietForNoEntryAndLogsFailures) {
  log::Capture capture;
  delete_stored_token(store_);
  store_.set_secret("tok");
  delete_stored_token(store_);
  EXPECT_FALSE(store_.has_entry());
  EXPECT_TRUE(capture.events().empty());
  store_.fail_delete("denied");
  delete_stored_token(store_);
  auto events = capture.find(delete_failed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "denied");
  EXPECT_EQ(events[0].target, backend);
}

// The file's token moves into the empty store with its spaces kept, and the file's own copy is
// then blanked.
TEST_F(TokenStore, FileTokenMovesToAnEmptyStore) {
  put(config_file(), R"({"api_token": " spaced token "})");
  AppConfig config = load();
  EXPECT_EQ(config.api_token, " spaced token ");
  EXPECT_EQ(config.token_storage, TokenStorage::keyring);
  EXPECT_EQ(store_.secret(), " spaced token ");
  EXPECT_EQ(saved()->api_token, "");
}

// When the store already holds a token, the file's token and its "file" setting are dropped, the
// file is rewritten without it, and the store is never written.
TEST_F(TokenStore, StoredTokenWinsOverTheFile) {
  store_.set_secret("from-store");
  put(config_file(), R"({"api_token": "from-file", "token_storage": "file"})");
  AppConfig config = load();
  EXPECT_EQ(config.api_token, "from-store");
  EXPECT_EQ(config.token_storage, TokenStorage::keyring);
  EXPECT_EQ(slurp(config_file()).find("from-file"), std::string::npos);
  EXPECT_EQ(store_.writes(), 0);
}

// "\x20\x00" decodes to a single space, which is blank, and "odd" has an odd length and cannot be
// read; in both cases the file token replaces the stored blob.
TEST_F(TokenStore, BlankOrUnreadableStoredSecretIsOverwritten) {
  for (std::string blob : {std::string("\x20\x00", 2), std::string("odd")}) {
    store_.set_blob(blob);
    put(config_file(), R"({"api_token": "file-token"})");
    AppConfig config = load();
    EXPECT_EQ(config.api_token, "file-token");
    EXPECT_EQ(store_.secret(), "file-token");
  }
}

// With writes refused, the first load makes a new UUID and keeps it in the file; the second load,
// with the store out of service, logs a read failure and then the fallback, and it reuses the
// file's token instead of making another.
TEST_F(TokenStore, RefusingStoreKeepsTheTokenInTheFile) {
  store_.fail_write("read-only keyring");
  log::Capture capture;
  AppConfig first = load();
  EXPECT_EQ(first.token_storage, TokenStorage::file);
  EXPECT_TRUE(std::regex_match(first.api_token, uuid_form));
  auto events = capture.find(kept_in_file);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "nudgelet_companion::config");
  EXPECT_EQ(events[0].field("error"), "read-only keyring");
  EXPECT_EQ(saved()->api_token, first.api_token);
  EXPECT_EQ(saved()->token_storage, TokenStorage::file);

  capture.clear();
  store_.go_out_of_service();
  AppConfig second = load();
  EXPECT_EQ(second.api_token, first.api_token);  // made once, kept afterwards
  auto all = capture.events();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].message, read_failed);
  EXPECT_EQ(all[1].message, kept_in_file);
}

// 2000 characters are more than the 1280 UTF-16 units a blob may hold, so the token never reaches
// the store.
TEST_F(TokenStore, TokenOverTheStoreLimitStaysInTheFile) {
  std::string long_token(2000, 'k');
  put(config_file(), "{\"api_token\": \"" + long_token + "\"}");
  log::Capture capture;
  AppConfig config = load();
  EXPECT_EQ(config.api_token, long_token);
  EXPECT_EQ(config.token_storage, TokenStorage::file);
  EXPECT_EQ(capture.find(kept_in_file).size(), 1u);
  EXPECT_FALSE(store_.has_entry());
  EXPECT_EQ(saved()->api_token, long_token);
}

// Rotation replaces the token even when the store refuses the write; the new token then lives in
// the file and the fallback is logged.
TEST_F(TokenStore, RotateMakesAStoredUuid) {
  AppConfig config = default_config();
  config.api_token = "old";
  auto token = rotate_pairing_token(store_, config);
  ASSERT_TRUE(token);
  EXPECT_TRUE(std::regex_match(*token, uuid_form)) << *token;
  EXPECT_EQ(config.api_token, *token);
  EXPECT_EQ(config.token_storage, TokenStorage::keyring);
  EXPECT_EQ(store_.secret(), *token);

  store_.fail_write("gone");
  log::Capture capture;
  auto in_file = rotate_pairing_token(store_, config);
  ASSERT_TRUE(in_file);
  EXPECT_NE(*in_file, *token);
  EXPECT_EQ(config.token_storage, TokenStorage::file);
  auto events = capture.find(rotated_in_file);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "nudgelet_companion::config");
}

// Both the rotate and the ensure fail with the random source's own error and leave every field of
// the record as it was; once a stored token exists, ensure only reads it and succeeds.
TEST_F(TokenStore, RandomSourceFailureLeavesTheRecordAlone) {
  support::ScopedRandomSource broken([](std::span<std::byte>) -> support::Status { return support::fail("no randomness"); });
  AppConfig config = default_config();
  config.api_token = "keep";
  AppConfig before = config;
  EXPECT_EQ(rotate_pairing_token(store_, config).error().display(), "no randomness");
  EXPECT_EQ(config, before);
  config.api_token = " ";
  before = config;
  EXPECT_EQ(ensure_pairing_token(store_, config).error().display(), "no randomness");
  EXPECT_EQ(config, before);
  store_.set_secret("stored");  // a stored token needs no randomness
  EXPECT_TRUE(ensure_pairing_token(store_, config));
  EXPECT_EQ(config.api_token, "stored");
}

// Reset brings back every default and stores a fresh UUID in the keyring, so the old token no
// longer matches.
TEST_F(TokenStore, ResetRestoresDefaultsWithAFreshStoredToken) {
  AppConfig config = default_config();
  config.allow_remote_connections = true;
  config.launch_on_startup = false;
  config.device_name = "custom";
  config.tls_port = 1;
  store_.set_secret("old-token");
  config.api_token = "old-token";
  ASSERT_TRUE(reset_config(store_, config));
  AppConfig expected = default_config();
  expected.api_token = config.api_token;
  expected.token_storage = TokenStorage::keyring;
  EXPECT_EQ(config, expected);
  EXPECT_NE(config.api_token, "old-token");
  EXPECT_TRUE(std::regex_match(config.api_token, uuid_form));
  EXPECT_EQ(store_.secret(), config.api_token);

  // When the deletion fails but reading works, the old stored token comes back.
  store_.fail_delete("denied");
  // `stored` is the value the entry holds before this second reset; the refused delete leaves the
  // entry in place and logs once.
  std::string stored = config.api_token;
  log::Capture capture;
  ASSERT_TRUE(reset_config(store_, config));
  EXPECT_EQ(config.api_token, stored);
  EXPECT_EQ(capture.find(delete_failed).size(), 1u);
}

// A store that does not answer: a load waits for its read once and then keeps the token in the
// file without asking it again; another failure does not end the session's calls.
TEST_F(TokenStore, ALoadWaitsForAStoreThatDoesNotAnswerOnce) {
  // Only reads time out; `calls() == 1` shows that the load made no further store call after the
  // time-out and kept the hand-made token in the file.
  store_.set_call_hook([](std::string_view operation) -> std::optional<support::Error> {
    if (operation == "read") return support::Error::custom(support::ErrorKind::TimedOut, "no answer within 3000 ms");
    return std::nullopt;
  });
  put(config_file(), R"({"api_token": "hand-made"})");
  log::Capture capture;
  AppConfig config = load();
  EXPECT_EQ(store_.calls(), 1);
  EXPECT_EQ(config.token_storage, TokenStorage::file);
  EXPECT_EQ(saved()->api_token, "hand-made");
  auto kept = capture.find(kept_in_file);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].field("error"), "no answer within 3000 ms");

  // A plain refusal is not a time-out, so the session still passes the later write to the store
  // and is not marked unanswered.
  store_.set_call_hook({});
  store_.fail_read("refused");
  CredentialSession session(store_);
  EXPECT_FALSE(read_stored_token(session));
  EXPECT_TRUE(store_token(session, "next"));  // only a time-out ends the session's calls
  EXPECT_FALSE(session.unanswered());
  EXPECT_EQ(store_.secret(), "next");
}

// "a" and é each take one unit, and the character after them, outside the BMP, becomes the
// surrogate pair D83D DE00, stored low byte first.
TEST(CredentialBlob, IsUtf16LittleEndianWithinTheLimit) {
  auto blob = platform::encode_credential_blob("a\xc3\xa9\xf0\x9f\x98\x80");
  ASSERT_TRUE(blob);
  EXPECT_EQ(*blob, std::string("a\x00\xe9\x00\x3d\xd8\x00\xde", 8));
  EXPECT_EQ(platform::decode_credential_blob(*blob), "a\xc3\xa9\xf0\x9f\x98\x80");
  // The limit counts UTF-16 units: 1280 'x' fit and 1281 do not.
  EXPECT_TRUE(platform::encode_credential_blob(std::string(1280, 'x')));
  EXPECT_FALSE(platform::encode_credential_blob(std::string(1281, 'x')));
  // A character outside the BMP takes two units.
  std::string astral;
  // 640 characters outside the BMP make 1280 units (2560 UTF-8 bytes) and fit, while one more 'x'
  // goes past the limit.
  for (int i = 0; i < 640; ++i) astral += "\xf0\x9f\x98\x80";
  EXPECT_TRUE(platform::encode_credential_blob(astral));
  EXPECT_FALSE(platform::encode_credential_blob(astral + "x"));

  // Decoding rejects an odd byte count, but an empty blob decodes to an empty string.
  EXPECT_FALSE(platform::decode_credential_blob("abc"));
  EXPECT_FALSE(platform::decode_credential_blob(std::string("\x00\xdc", 2)));               // lone low
  EXPECT_FALSE(platform::decode_credential_blob(std::string("\x3d\xd8\x41\x00", 4)));       // high, then 'A'
  EXPECT_EQ(platform::decode_credential_blob(""), "");
}

}  // namespace
}  // namespace nudgelet::state
