// The configuration file: written form, reading rules, repairs and the outcomes of a load.
#include "state/config.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "state/credential_store.hpp"
#include "state_fixture.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

namespace nudgelet::state {
namespace {

using testing_support::put;
using testing_support::slurp;
namespace log = support::log;

// The exact messages the loader logs on each recovery path; events are looked up by these texts,
// so their wording is fixed.
constexpr std::string_view corrupt_message = "Nudgelet config file is corrupt; resetting to defaults";
constexpr std::string_view unreadable_message = "Nudgelet config file is unreadable; resetting to defaults";
constexpr std::string_view failed_replace_message =
    "Nudgelet could not replace the unreadable config; continuing with in-memory defaults";
constexpr std::string_view failed_write_back_message =
    "Nudgelet could not write the config file back; continuing with its settings in memory";

// Uses the StateTest fixture, which supplies store_, files_, data_dir and config_file.
class ConfigFile : public testing_support::StateTest {};

// With no file on disk the load logs nothing, creates a token kept in the store (storage becomes
// keyring, the file's token left empty) and writes the defaults in this exact form: two-space
// indent, keys in field order, no trailing newline. Unlike a damaged file, a missing one keeps
// remote access and discovery off.
TEST_F(ConfigFile, MissingFileGivesDefaultsAndWritesTheExactForm) {
  log::Capture capture;
  auto config = load_config_at(store_, files_, config_file());
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_TRUE(capture.events().empty());
  EXPECT_TRUE(config->launch_on_startup);
  EXPECT_FALSE(config->allow_remote_connections);
  EXPECT_FALSE(config->allow_discovery);
  EXPECT_EQ(config->token_storage, TokenStorage::keyring);
  EXPECT_EQ(store_.secret(), config->api_token);
  EXPECT_EQ(slurp(config_file()),
            "{\n"
            "  \"bind_address\": \"0.0.0.0:7777\",\n"
            "  \"tls_port\": 7778,\n"
            "  \"allow_insecure_http\": true,\n"
            "  \"discovery_port\": 41234,\n"
            "  \"discovery_message\": \"nudgelet:discover\",\n"
            "  \"api_token\": \"\",\n"
            "  \"token_storage\": \"keyring\",\n"
            "  \"device_name\": \"test-pc\",\n"
            "  \"launch_on_startup\": true,\n"
            "  \"allow_input_commands\": false,\n"
            "  \"allow_power_commands\": false,\n"
            "  \"allow_remote_connections\": false,\n"
            "  \"allow_discovery\": false,\n"
            "  \"require_auth_for_info\": true\n"
            "}");
}

TEST_F(ConfigFile, WrittenStringsAreEscapedExactly) {
  AppConfig c = default_config();
  using namespace std::string_literals;
  c.device_name = "q\" b\\ s/ \b\t\n\f\r \x01\x1f \x7f \xc3\xa9 \0."s;
  c.token_storage = TokenStorage::file;
  c.api_token = "tok";
  ASSERT_TRUE(save_config_at(c, config_file()));
  std::string text = slurp(config_file());
  EXPECT_NE(text.find(R"("device_name": "q\" b\\ s/ \b\t\n\f\r \u0001\u001f )" "\x7f \xc3\xa9 \\u0000.\""), std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("api_token": "tok")"), std::string::npos);
  // The escaped text must read back to the same record, NUL included.
  EXPECT_EQ(parse_config(text), c);
}

// Each key carries its own field, in writing and in reading: a record that differs from the
// defaults in one field is written differently on that key's line alone and read back whole.
TEST_F(ConfigFile, EveryKeyWritesAndReadsItsOwnField) {
  struct Case {
    std::string key;
    std::string written;
    void (*change)(AppConfig&);
  };
  const std::vector<Case> cases = {
      {"bind_address", R"("h:1")", [](AppConfig& c) { c.bind_address = "h:1"; }},
      {"tls_port", "1", [](AppConfig& c) { c.tls_port = 1; }},
      {"allow_insecure_http", "false", [](AppConfig& c) { c.allow_insecure_http = false; }},
      {"discovery_port", "2", [](AppConfig& c) { c.discovery_port = 2; }},
      {"discovery_message", R"("m")", [](AppConfig& c) { c.discovery_message = "m"; }},
      {"api_token", R"("t")", [](AppConfig& c) { c.api_token = "t"; }},
      {"token_storage", R"("keyring")", [](AppConfig& c) { c.token_storage = TokenStorage::keyring; }},
      {"device_name", R"("d")", [](AppConfig& c) { c.device_name = "d"; }},
      {"launch_on_startup", "false", [](AppConfig& c) { c.launch_on_startup = false; }},
      {"allow_input_commands", "true", [](AppConfig& c) { c.allow_input_commands = true; }},
      {"allow_power_commands", "true", [](AppConfig& c) { c.allow_power_commands = true; }},
      {"allow_remote_connections", "true", [](AppConfig& c) { c.allow_remote_connections = true; }},
      {"allow_discovery", "true", [](AppConfig& c) { c.allow_discovery = true; }},
      {"require_auth_for_info", "false", [](AppConfig& c) { c.require_auth_for_info = false; }},
  };
  // Splits on newlines and keeps the piece after the last one; because the loop runs while start
  // <= size, a text ending in a newline yields an empty last line.
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start <= text.size();) {
      std::size_t end = std::min(text.find('\n', start), text.size());
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  };
  const std::vector<std::string> defaults = lines_of(encode_config(default_config()));
  // The encoded defaults are one line per key plus the opening and closing braces, so fourteen
  // cases give sixteen lines.
  ASSERT_EQ(defaults.size(), cases.size() + 2);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.key);
    AppConfig changed = default_config();
    c.change(changed);
    const std::string text = encode_config(changed);
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), defaults.size());
    for (std::size_t line = 0; line < lines.size(); ++line) {
      if (line != i + 1) {
        EXPECT_EQ(lines[line], defaults[line]);
      }
    }
    // Only the last key's line has no trailing comma.
    EXPECT_EQ(lines[i + 1], "  \"" + c.key + "\": " + c.written + (i + 1 < cases.size() ? "," : ""));
    EXPECT_EQ(parse_config(text), changed);
    // A one-key object must also read back whole: every missing key takes its default.
    EXPECT_EQ(parse_config("{\"" + c.key + "\": " + c.written + "}"), changed);
  }
}

// With keyring storage the token is left out of the file; with file storage it is written in
// place.
TEST_F(ConfigFile, SaveBlanksTheTokenOnlyWhenItLivesInTheStore) {
  AppConfig c = default_config();
  c.api_token = "secret-token";
  c.token_storage = TokenStorage::keyring;
  ASSERT_TRUE(save_config_at(c, config_file()));
  EXPECT_EQ(slurp(config_file()).find("secret-token"), std::string::npos);
  c.token_storage = TokenStorage::file;
  ASSERT_TRUE(save_config_at(c, config_file()));
  EXPECT_NE(slurp(config_file()).find(R"("api_token": "secret-token")"), std::string::npos);
}

// Files that break the reading rules: each is corrupt and replaced by the defaults.
TEST_F(ConfigFile, CorruptFilesAreReplacedByDefaultsWithRemoteAccessOn) {
  struct Case {
    const char* name;
    std::string content;
    std::string error_part;  // a fragment the reader's message must hold
  };
  // An empty error_part accepts any message, since finding an empty string always succeeds at 0.
  const std::vector<Case> cases = {
      {"empty", "", ""},
      {"white space only", " \n\t\r ", ""},
      {"byte-order mark", "\xef\xbb\xbf{}", ""},
      {"fractional port", R"({"tls_port": 7778.0})", "tls_port"},
      {"exponent port", R"({"tls_port": 7e3})", "tls_port"},
      {"port too large", R"({"tls_port": 70000})", "u16"},
      {"negative port", R"({"discovery_port": -1})", "discovery_port"},
      {"negative zero port", R"({"discovery_port": -0})", "discovery_port"},
      {"port with leading zero", R"({"tls_port": 07778})", ""},
      {"port as string", R"({"tls_port": "7778"})", "tls_port"},
      {"null text", R"({"device_name": null})", "device_name"},
      {"flag as number", R"({"allow_discovery": 1})", "allow_discovery"},
      {"duplicate key", R"({"tls_port": 1, "tls_port": 2})", "duplicate field"},
      {"comment", "{ // note\n}", ""},
      {"block comment", "{ /* note */ }", ""},
      {"trailing comma", R"({"tls_port": 1,})", ""},
      {"text after the value", "{} x", ""},
      {"second value", "{}{}", ""},
      {"top-level number", "5", "struct AppConfig"},
      {"top-level null", "null", "struct AppConfig"},
      {"top-level string", "\"x\"", "struct AppConfig"},
      {"too many elements", R"(["a",1,true,2,"m","t","file","d",true,true,true,true,true,true,true])", ""},
      {"unknown storage name", R"({"token_storage": "vault"})", "unknown variant"},
      {"storage name in other case", R"({"token_storage": "Keyring"})", "unknown variant"},
      {"storage as number", R"({"token_storage": 5})", "variant identifier"},
      {"storage map with a value", R"({"token_storage": {"file": 1}})", "token_storage"},
      {"storage map with an empty map", R"({"token_storage": {"file": {}}})", "token_storage"},
      {"storage map with two keys", R"({"token_storage": {"file": null, "keyring": null}})", "token_storage"},
      {"storage empty map", R"({"token_storage": {}})", "token_storage"},
      {"unknown key with broken value", R"({"extra": [1,}, "tls_port": 1})", ""},
      {"element of wrong type in array form", R"(["0.0.0.0:1", "7778"])", "tls_port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(config_file(), c.content);
    log::Capture capture;
    auto config = load_config_at(store_, files_, config_file());
    ASSERT_TRUE(config) << config.error().display();
    auto events = capture.find(corrupt_message);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].target, "nudgelet_companion::config");
    EXPECT_EQ(events[0].field("path"), config_file().string());
    std::string error = events[0].field("error").value_or("");
    EXPECT_FALSE(error.empty());
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    // The corrupt warning must be the only event the load logs.
    EXPECT_EQ(capture.events().size(), 1u);

    AppConfig expected = default_config();
    // A damaged file is replaced by the defaults with launch on startup, remote connections and
    // discovery all turned on, unlike a missing file.
    expected.launch_on_startup = expected.allow_remote_connections = expected.allow_discovery = true;
    // The token is newly created by the load, so it is copied from the result instead of
    // predicted.
    expected.api_token = config->api_token;
    expected.token_storage = TokenStorage::keyring;
    EXPECT_EQ(*config, expected);
    auto saved = parse_config(slurp(config_file()));
    ASSERT_TRUE(saved);
    // The saved file holds a blank token because the token now lives in the store.
    expected.api_token.clear();
    EXPECT_EQ(*saved, expected);
  }
}

TEST_F(ConfigFile, ReadableFilesInEveryAcceptedForm) {
  struct Case {
    const char* name;
    std::string content;
    AppConfig expected;
  };
  auto with = [](auto change) {
    AppConfig c = default_config();
    change(c);
    return c;
  };
  // The array form fills fields by position and leaves the rest at defaults; keys match case
  // exactly, and unknown keys are skipped when their values are well formed.
  const std::vector<Case> cases = {
      {"empty object", "{}", default_config()},
      {"empty array", "[]", default_config()},
      {"white space around", " \r\n\t{} \n", default_config()},
      {"short array", R"(["10.0.0.5:8000", 9000])", with([](AppConfig& c) {
         c.bind_address = "10.0.0.5:8000";
         c.tls_port = 9000;
       })},
      {"full array", R"(["h:1",2,false,3,"m","","keyring","n",false,true,true,true,true,false])", with([](AppConfig& c) {
         c.bind_address = "h:1";
         c.tls_port = 2;
         c.allow_insecure_http = false;
         c.discovery_port = 3;
         c.discovery_message = "m";
         c.device_name = "n";
         c.launch_on_startup = false;
         c.allow_input_commands = c.allow_power_commands = c.allow_remote_connections = c.allow_discovery = true;
         c.require_auth_for_info = false;
       })},
      {"unknown and case-different keys skipped", R"({"extra": {"a": [1, null]}, "Tls_Port": 1, "": 2, "tls_port": 65535})",
       with([](AppConfig& c) { c.tls_port = 65535; })},
      {"storage as a map", R"({"token_storage": {"file": null}, "allow_input_commands": true})",
       with([](AppConfig& c) { c.allow_input_commands = true; })},
      {"port zero for discovery", R"({"discovery_port": 0})", with([](AppConfig& c) { c.discovery_port = 0; })},
      {"escapes decoded", R"({"device_name": "caf\u00e9 \ud83d\ude00"})",
       with([](AppConfig& c) { c.device_name = "caf\xc3\xa9 \xf0\x9f\x98\x80"; })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptying the store makes each load create a new token, here 36 characters long.
    store_.erase();
    put(config_file(), c.content);
    log::Capture capture;
    auto config = load_config_at(store_, files_, config_file());
    ASSERT_TRUE(config) << config.error().display();
    EXPECT_TRUE(capture.events().empty());
    AppConfig expected = c.expected;
    expected.api_token = config->api_token;
    expected.token_storage = TokenStorage::keyring;  // recomputed by the load
    EXPECT_EQ(*config, expected);
    EXPECT_EQ(config->api_token.size(), 36u);
  }
}

// Bytes that are not valid UTF-8 are logged as unreadable, not corrupt, and then handled the same
// way: remote, discovery and startup on, and the file rewritten with the defaults.
TEST_F(ConfigFile, InvalidUtf8IsUnreadableNotCorrupt) {
  put(config_file(), "{\"device_name\": \"\xff\xfe\"}");
  log::Capture capture;
  auto config = load_config_at(store_, files_, config_file());
  ASSERT_TRUE(config);
  auto events = capture.find(unreadable_message);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "stream did not contain valid UTF-8");
  EXPECT_EQ(events[0].field("path"), config_file().string());
  EXPECT_TRUE(capture.find(corrupt_message).empty());
  EXPECT_TRUE(config->allow_remote_connections && config->allow_discovery && config->launch_on_startup);
  EXPECT_EQ(parse_config(slurp(config_file()))->device_name, "test-pc");
}

// A folder at the config path cannot be read, so it counts as unreadable; replacing it fails too,
// yet the load succeeds with in-memory defaults, the folder remains and no temporary file is left
// beside it.
TEST_F(ConfigFile, FolderAtThePathIsUnreadableAndSurvivesTheFailedReplace) {
  fs::create_directories(config_file() / "inside");
  log::Capture capture;
  auto config = load_config_at(store_, files_, config_file());
  ASSERT_TRUE(config) << config.error().display();
  EXPECT_EQ(capture.find(unreadable_message).size(), 1u);
  auto failed = capture.find(failed_replace_message);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Warn);
  EXPECT_EQ(failed[0].field("path"), config_file().string());
  EXPECT_TRUE(config->allow_remote_connections && config->allow_discovery && config->launch_on_startup);
  EXPECT_TRUE(fs::is_directory(config_file()));
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"nudgelet.config.json"});  // no temporary left
}

// A regular file where a folder of the path should be: the file is not there (not unreadable), so
// the load fails with the save's error and logs nothing.
TEST_F(ConfigFile, PathThroughARegularFileIsNotThere) {
  put(data_dir() / "blocker", "a file");
  log::Capture capture;
  auto config = load_config_at(store_, files_, data_dir() / "blocker" / "nudgelet.config.json");
  ASSERT_FALSE(config);
#ifndef _WIN32  // Windows reports the read as "path not found" and the save through the C++ library
  // ENOTDIR is the error for a path component that is not a folder.
  EXPECT_EQ(config.error().os_code(), ENOTDIR);
#endif
  EXPECT_TRUE(capture.events().empty());
  EXPECT_EQ(slurp(data_dir() / "blocker"), "a file");
}

// A file name so long that no temporary sibling can be created next to it: every save fails, as
// on a full disk or in a read-only folder. Only a missing file fails the load; a file that was
// read is used as it stands (parsed: its settings, damaged: the defaults) and left unchanged.
TEST_F(ConfigFile, SaveFailureFailsTheLoadOfAMissingFileOnly) {
  // 220 characters plus ".json" make a 225-character name. With no file the load has to save, so
  // it fails and creates nothing.
  fs::path unwritable = data_dir() / (std::string(220, 'c') + ".json");
  auto missing = load_config_at(store_, files_, unwritable);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(fs::exists(unwritable));

  put(unwritable, R"({"tls_port": 9000})");
  log::Capture capture;
  // A readable file is used with its settings and the store's token; the failed write-back is
  // logged once with the same error the missing-file load returned, and the file keeps its text.
  auto parsed = load_config_at(store_, files_, unwritable);
  ASSERT_TRUE(parsed) << parsed.error().display();
  EXPECT_EQ(parsed->tls_port, 9000);
  EXPECT_FALSE(parsed->allow_remote_connections);
  EXPECT_EQ(parsed->api_token, store_.secret());
  auto kept = capture.find(failed_write_back_message);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].level, log::Level::Warn);
  EXPECT_EQ(kept[0].field("error"), missing.error().display());
  EXPECT_EQ(kept[0].field("path"), unwritable.string());
  EXPECT_TRUE(capture.find(failed_replace_message).empty());
  EXPECT_EQ(slurp(unwritable), R"({"tls_port": 9000})");

  put(unwritable, "\xff");
  // An unreadable file gives defaults with remote access on; its failed replace carries the same
  // save error.
  auto unreadable = load_config_at(store_, files_, unwritable);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(capture.find(failed_replace_message).size(), 1u);
  EXPECT_EQ(capture.find(failed_replace_message)[0].field("error"), missing.error().display());
  EXPECT_TRUE(unreadable->allow_remote_connections);
}

// Texts the loader counts as blank are replaced by their defaults, and tls_port 0 becomes 7778,
// while discovery_port 0 is kept as written.
TEST_F(ConfigFile, RepairsBlankTextsAndTlsPortZeroOnly) {
  put(config_file(), "{\"bind_address\": \"   \", \"discovery_message\": \"\\u3000\\t\", \"tls_port\": 0,"
                     " \"discovery_port\": 0, \"device_name\": \"\xc2\xa0\"}");
  auto config = load_config_at(store_, files_, config_file());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->bind_address, "0.0.0.0:7777");
  EXPECT_EQ(config->discovery_message, "nudgelet:discover");
  EXPECT_EQ(config->tls_port, 7778);
  EXPECT_EQ(config->discovery_port, 0);
  EXPECT_EQ(config->device_name, "test-pc");

  // Texts that are not blank are kept exactly, surrounding white space included; nothing is
  // trimmed.
  put(config_file(), R"({"bind_address": " 1.2.3.4:5 ", "device_name": "pc ", "discovery_message": "m\n"})");
  config = load_config_at(store_, files_, config_file());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->bind_address, " 1.2.3.4:5 ");
  EXPECT_EQ(config->device_name, "pc ");
  EXPECT_EQ(config->discovery_message, "m\n");
}

// Every load rewrites the file from the parsed record, so unknown keys disappear and known ones
// stay.
TEST_F(ConfigFile, UnknownKeysAreGoneAfterTheLoad) {
  put(config_file(), R"({"colour": "blue", "tls_port": 9000})");
  ASSERT_TRUE(load_config_at(store_, files_, config_file()));
  std::string text = slurp(config_file());
  EXPECT_EQ(text.find("colour"), std::string::npos);
  EXPECT_NE(text.find("\"tls_port\": 9000"), std::string::npos);
}

// A token written by hand in the file moves into the store; the rewritten file switches to keyring
// storage with an empty token.
TEST_F(ConfigFile, FileTokenMovesIntoTheStore) {
  put(config_file(), R"({"api_token": "hand-written", "token_storage": "file"})");
  auto config = load_config_at(store_, files_, config_file());
  ASSERT_TRUE(config);
  EXPECT_EQ(config->api_token, "hand-written");
  EXPECT_EQ(config->token_storage, TokenStorage::keyring);
  EXPECT_EQ(store_.secret(), "hand-written");
  auto saved = parse_config(slurp(config_file()));
  EXPECT_EQ(saved->api_token, "");
  EXPECT_EQ(saved->token_storage, TokenStorage::keyring);
}

TEST_F(ConfigFile, EveryLoadReplacesTheFileWithTheSameContent) {
  ASSERT_TRUE(load_config_at(store_, files_, config_file()));
  std::string first = slurp(config_file());
  const auto before = testing_support::file_identity(config_file());
  ASSERT_TRUE(before);
  ASSERT_TRUE(load_config_at(store_, files_, config_file()));
  const auto after = testing_support::file_identity(config_file());
  ASSERT_TRUE(after);
  EXPECT_EQ(slurp(config_file()), first);
  // Same content but a different file identity: the load writes a new file and moves it into place
  // even when nothing changed.
  EXPECT_NE(*before, *after);  // a new file was moved into place
}

TEST_F(ConfigFile, FailingRandomSourceFailsEveryBranchAndSavesNothing) {
  // Every randomness request now fails with "no randomness".
  support::ScopedRandomSource broken([](std::span<std::byte>) -> support::Status { return support::fail("no randomness"); });
  store_.set_secret("stored");  // no new token is needed: only the save wants randomness
  // Covers a missing file, a valid one and a damaged one: each load fails with the randomness
  // error, a missing file stays missing and an existing file keeps its text.
  for (std::string content : {std::string(), std::string("{}"), std::string("{broken")}) {
    SCOPED_TRACE(content);
    fs::remove(config_file());
    if (!content.empty()) put(config_file(), content);
    auto config = load_config_at(store_, files_, config_file());
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().display(), "no randomness");
    if (content.empty()) EXPECT_FALSE(fs::exists(config_file()));
    else EXPECT_EQ(slurp(config_file()), content);
  }
  store_.erase();
  // With the store emptied the token must be created first, so the load fails before any entry is
  // stored.
  auto config = load_config_at(store_, files_, config_file());  // now the token itself needs randomness
  ASSERT_FALSE(config);
  EXPECT_FALSE(store_.has_entry());
}

// prepare_install_config turns on startup, remote access and discovery, keeps the other settings
// such as the TLS port, and saves the result to the file.
TEST_F(ConfigFile, PrepareInstallTurnsOnStartupRemoteAndDiscovery) {
  put(config_file(), R"({"launch_on_startup": false, "tls_port": 9100})");
  auto config = prepare_install_config(store_, files_, config_file());
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->launch_on_startup && config->allow_remote_connections && config->allow_discovery);
  EXPECT_EQ(config->tls_port, 9100);
  auto saved = parse_config(slurp(config_file()));
  EXPECT_TRUE(saved->launch_on_startup && saved->allow_remote_connections && saved->allow_discovery);
}

// load_config and save_config take the data directory and use the config file inside it.
TEST_F(ConfigFile, DefaultPathIsInTheDataDirectory) {
  auto config = load_config(store_, files_, data_dir());
  ASSERT_TRUE(config);
  EXPECT_TRUE(fs::exists(config_file()));
  config->device_name = "renamed";
  ASSERT_TRUE(save_config(*config, data_dir()));
  EXPECT_EQ(parse_config(slurp(config_file()))->device_name, "renamed");
}

}  // namespace
}  // namespace nudgelet::state
