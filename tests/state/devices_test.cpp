// The paired-device registry: file format, load outcomes, the list operations and token lookup.
#include "state/devices.hpp"

#include <gtest/gtest.h>

#include "state_fixture.hpp"
#include "support/digest.hpp"
#include "support/log.hpp"

namespace nudgelet::state {
namespace {

using testing_support::put;
using testing_support::slurp;
namespace log = support::log;
using namespace std::chrono_literals;

constexpr std::string_view corrupt_message = "Nudgelet paired-device file is corrupt; starting with no paired devices";
constexpr std::string_view unreadable_message =
    "Nudgelet paired-device file is unreadable; starting with no paired devices";
constexpr std::string_view persist_failed = "failed to persist the Nudgelet paired-device list";

// A fixed approval time, 1700000000 seconds after the epoch, so the written file's contents are
// known.
const std::chrono::system_clock::time_point at_1700000000{1700000000s};

class Devices : public testing_support::StateTest {};

// A missing file is not an error: the registry is empty, no event is logged and no file is
// created. The path is still set so the first approval creates the file.
TEST_F(Devices, MissingFileGivesAnEmptyRegistryAndTheFirstApprovalCreatesIt) {
  log::Capture capture;
  DeviceRegistry registry = *load_devices(files_, data_dir());
  EXPECT_TRUE(registry.devices.empty());
  EXPECT_EQ(registry.path, devices_file());
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(fs::exists(devices_file()));

  // The returned device holds the name as given, only the SHA-256 hex of the token, and the
  // approval time in Unix seconds.
  PairedDevice added = *approve_device(registry, "id-1", "Phone \"A\"", "token-1", at_1700000000);
  EXPECT_EQ(added, (PairedDevice{"id-1", "Phone \"A\"", support::sha256_hex("token-1"), 1700000000}));
  approve_device(registry, "id-2", "B", "token-2", at_1700000000 + 5s);
  // The format is a JSON array of objects in approval order, indented by two spaces, with keys id,
  // name, token_sha256 and approved_at_unix, and no trailing newline. The quote in the name is
  // escaped.
  EXPECT_EQ(slurp(devices_file()),
            "[\n"
            "  {\n"
            "    \"id\": \"id-1\",\n"
            "    \"name\": \"Phone \\\"A\\\"\",\n"
            "    \"token_sha256\": \"" + support::sha256_hex("token-1") + "\",\n"
            "    \"approved_at_unix\": 1700000000\n"
            "  },\n"
            "  {\n"
            "    \"id\": \"id-2\",\n"
            "    \"name\": \"B\",\n"
            "    \"token_sha256\": \"" + support::sha256_hex("token-2") + "\",\n"
            "    \"approved_at_unix\": 1700000005\n"
            "  }\n"
            "]");
  EXPECT_TRUE(device_lists_equal(load_devices(files_, data_dir())->devices, registry.devices));
  // Only the list file remains in the folder, so no temporary is left behind.
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"nudgelet.devices.json"});
}

TEST_F(Devices, ClearWritesAnEmptyListOnlyWhenThereWasOne) {
  DeviceRegistry registry = *load_devices(files_, data_dir());
  // With no devices and no file, a clear writes nothing. After one approval, a clear writes "[]".
  clear_devices(registry);
  EXPECT_FALSE(fs::exists(devices_file()));
  approve_device(registry, "id", "n", "t");
  clear_devices(registry);
  EXPECT_TRUE(registry.devices.empty());
  EXPECT_EQ(slurp(devices_file()), "[]");
}

TEST_F(Devices, ReadingRules) {
  const std::string hash(64, 'a');
  struct Case {
    const char* name;
    std::string content;
    // loads tells whether the content parses. error_part is a piece the logged error must contain;
    // the empty default matches any error.
    bool loads;
    std::string error_part = "";
  };
  const std::vector<Case> cases = {
      {"empty list", "[]", true},
      {"white space around", "\n [ ] \r\n", true},
      {"object form in any key order with unknown keys",
       R"([{"approved_at_unix": 5, "colour": [1, {"x": null}], "": 1, "token_sha256": "h", "name": "n", "id": "i"}])", true},
      {"array form", R"([["i", "n", "h", 5]])", true},
      {"escapes decoded", R"([{"id": "\u0069", "name": "n", "token_sha256": "h", "approved_at_unix": 5}])", true},
      {"largest time", R"([["i", "n", "h", 18446744073709551615]])", true},
      {"top-level object", R"({"id": "i"})", false},
      {"not JSON", "paired: yes", false},
      {"empty file", "", false},
      {"text after the array", "[] []", false},
      {"byte-order mark", "\xef\xbb\xbf[]", false},
      {"missing time", R"([{"id": "i", "name": "n", "token_sha256": "h"}])", false, "approved_at_unix"},
      {"repeated key", R"([{"id": "i", "id": "j", "name": "n", "token_sha256": "h", "approved_at_unix": 1}])", false,
       "duplicate field"},
      {"case-different key", R"([{"ID": "i", "name": "n", "token_sha256": "h", "approved_at_unix": 1}])", false, "id"},
      {"negative time", R"([["i", "n", "h", -1]])", false},
      {"fractional time", R"([["i", "n", "h", 1.5]])", false},
      {"time too large", R"([["i", "n", "h", 18446744073709551616]])", false},
      {"three values", R"([["i", "n", "h"]])", false, "struct PairedDevice with 4 elements"},
      {"five values", R"([["i", "n", "h", 5, 6]])", false},
      {"element of wrong kind", R"(["device"])", false, "struct PairedDevice"},
      {"null name", R"([["i", null, "h", 5]])", false},
      {"one bad element spoils the file", R"([["i", "n", "h", 5], 7])", false},
  };
  // Each element may be an object with keys in any order and unknown keys ignored, or a positional
  // array [id, name, hash, time]. The time is an unsigned 64-bit integer: 18446744073709551615
  // loads, one more fails, and negative or fractional values fail. Keys match case-sensitively and
  // may not repeat, and a single bad element rejects the whole file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(devices_file(), c.content);
    log::Capture capture;
    DeviceRegistry registry = *load_devices(files_, data_dir());
    EXPECT_EQ(registry.path, devices_file());
    if (c.loads) {
      EXPECT_TRUE(capture.events().empty());
    } else {
      EXPECT_TRUE(registry.devices.empty());
      auto events = capture.find(corrupt_message);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].level, log::Level::Warn);
      EXPECT_EQ(events[0].target, "nudgelet_companion::devices");
      EXPECT_EQ(events[0].field("path"), devices_file().string());
      // value_or("") makes a missing field fail the find checks instead of throwing. Every parse
      // error is expected to name a line.
      std::string error = events[0].field("error").value_or("");
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
      EXPECT_NE(error.find("line"), std::string::npos) << error;
      // A corrupt file is not rewritten on load, so the user's bytes survive until the next write.
      EXPECT_EQ(slurp(devices_file()), c.content);  // left as it was
    }
  }
  // Both element forms in one file load in order, and the unknown key "x" is ignored.
  put(devices_file(), R"([{"approved_at_unix": 5, "x": 0, "token_sha256": "h", "name": "n", "id": "i"}, ["j", "m", "g", 0]])");
  EXPECT_EQ(load_devices(files_, data_dir())->devices,
            (std::vector<PairedDevice>{{"i", "n", "h", 5}, {"j", "m", "g", 0}}));
}

TEST_F(Devices, UnreadableFileStartsEmptyAndIsReplacedByTheNextWrite) {
  // Bytes that are not valid UTF-8 make the file "unreadable", not "corrupt", because the read
  // step fails before parsing.
  put(devices_file(), "[[\"\xff\", \"n\", \"h\", 5]]");
  log::Capture capture;
  DeviceRegistry registry = *load_devices(files_, data_dir());
  EXPECT_TRUE(registry.devices.empty());
  auto events = capture.find(unreadable_message);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("error"), "stream did not contain valid UTF-8");
  EXPECT_EQ(events[0].field("path"), devices_file().string());
  approve_device(registry, "id", "n", "t");
  // The approval rewrote the file from the empty in-memory list, so the bad entry is gone and a
  // reload finds only the one new device.
  EXPECT_EQ(load_devices(files_, data_dir())->devices.size(), 1u);
}

TEST_F(Devices, ApprovingAKnownIdMovesItToTheEnd) {
  DeviceRegistry registry = *load_devices(files_, data_dir());
  approve_device(registry, "a", "first", "ta", at_1700000000);
  approve_device(registry, "b", "second", "tb", at_1700000000);
  // Re-approving "a" removes its old entry and appends the new one with the new name, hash and
  // time. The order becomes b, then a.
  approve_device(registry, "a", "renamed", "tc", at_1700000000 + 10s);
  ASSERT_EQ(registry.devices.size(), 2u);
  EXPECT_EQ(registry.devices[0].id, "b");
  EXPECT_EQ(registry.devices[1], (PairedDevice{"a", "renamed", hash_token("tc"), 1700000010}));
  EXPECT_EQ(load_devices(files_, data_dir())->devices, registry.devices);
  // A clock before 1970 gives 0.
  EXPECT_EQ(approve_device(registry, "c", "n", "t", std::chrono::system_clock::time_point{-5s})->approved_at_unix, 0u);
}

TEST_F(Devices, RevokeRemovesTheFirstMatchOnly) {
  put(devices_file(), R"([["x", "1", "h", 1], ["y", "2", "h", 2], ["x", "3", "h", 3]])");
  DeviceRegistry registry = *load_devices(files_, data_dir());
  // Only the first "x" (name "1") is removed. The later "x" with name "3" stays after "y".
  auto removed = revoke_device(registry, "x");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "1");
  ASSERT_EQ(registry.devices.size(), 2u);
  EXPECT_EQ(registry.devices[0].id, "y");
  EXPECT_EQ(registry.devices[1].id, "x");
  EXPECT_TRUE(device_lists_equal(load_devices(files_, data_dir())->devices, registry.devices));

  const auto before = testing_support::file_identity(devices_file());
  ASSERT_TRUE(before);
  // Nothing is removed, so the file keeps its identity, which shows no write was made.
  EXPECT_EQ(revoke_device(registry, "X"), std::nullopt);  // ids match byte for byte
  EXPECT_EQ(testing_support::file_identity(devices_file()), before);  // not rewritten
  EXPECT_TRUE(contains_device(registry, "x"));
  EXPECT_FALSE(contains_device(registry, "X"));
}

// Lookup hashes the given token and compares it exactly with each stored hash, taking the first
// match. "right" wins over "later", an upper-case hash or a 63-character hash never matches, and
// an empty token finds nothing even though "empty" stores the hash of "".
TEST_F(Devices, TokenLookupMatchesOnlyTheLowerCaseHash) {
  DeviceRegistry registry;
  std::string upper = hash_token("tok");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  registry.devices = {
      {"empty", "n", hash_token(""), 0},
      {"upper", "n", upper, 0},
      {"short", "n", hash_token("tok").substr(0, 63), 0},
      {"right", "n", hash_token("tok"), 0},
      {"later", "n", hash_token("tok"), 0},
  };
  EXPECT_EQ(find_device_by_token(registry, ""), std::nullopt);
  EXPECT_EQ(find_device_by_token(registry, "tok"), "right");
  EXPECT_EQ(find_device_by_token(registry, "tok "), std::nullopt);
  EXPECT_EQ(find_device_by_token(registry, "TOK"), std::nullopt);
}

TEST(DeviceHashes, AreLowerCaseSha256OfTheBytesAsGiven) {
  EXPECT_EQ(hash_token("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Bytes are hashed as given, with no trimming, so a leading space gives a different hash.
  EXPECT_NE(hash_token(" abc"), hash_token("abc"));
  const std::uint8_t bytes[] = {0x00, 0xab, 0x10};
  // Each byte becomes two lower-case hex digits with a leading zero kept: 0x00 gives "00". No
  // bytes give "".
  EXPECT_EQ(hex_lower(bytes), "00ab10");
  EXPECT_EQ(hex_lower(std::span<const std::uint8_t>()), "");
}

TEST(DeviceLists, EqualWhenSameLengthAndPairwiseEqual) {
  std::vector<PairedDevice> a = {{"1", "n", "h", 1}, {"2", "n", "h", 2}};
  std::vector<PairedDevice> b = a;
  EXPECT_TRUE(device_lists_equal(a, b));
  b[1].approved_at_unix = 3;
  EXPECT_FALSE(device_lists_equal(a, b));
  // A list that is a prefix of another is not equal to it.
  EXPECT_FALSE(device_lists_equal(a, std::vector<PairedDevice>(a.begin(), a.begin() + 1)));
  std::swap(b[0], b[1]);
  b[0].approved_at_unix = 2;
  EXPECT_FALSE(device_lists_equal(a, b));  // order matters
}

// A default registry has no path. Approvals stay in memory, nothing is logged and the data folder
// is never created.
TEST_F(Devices, WithoutAPathTheListLivesInMemory) {
  log::Capture capture;
  DeviceRegistry registry;
  approve_device(registry, "id", "n", "t");
  EXPECT_TRUE(contains_device(registry, "id"));
  EXPECT_EQ(find_device_by_token(registry, "t"), "id");
  EXPECT_TRUE(capture.events().empty());
  EXPECT_FALSE(fs::exists(data_dir()));
}

// A list that cannot be written (a folder where the file goes, as a full disk or a read-only
// folder refuse it): an approval or a clear fails and leaves the list as the file has it; a
// revocation stands in memory, as before.
TEST_F(Devices, FailedWriteIsLoggedAndReturnedAndTheListStaysAsOnDisk) {
  DeviceRegistry registry = *load_devices(files_, data_dir());
  ASSERT_TRUE(approve_device(registry, "kept", "n", "t0"));
  const std::vector<PairedDevice> on_disk = registry.devices;
  fs::remove(devices_file());
  // A non-empty folder at the file's path makes every replacement of the file fail.
  fs::create_directories(devices_file() / "blocker");
  log::Capture capture;

  auto approved = approve_device(registry, "id", "n", "t");
  ASSERT_FALSE(approved);
  // The failed approval is undone in memory, so the list matches the file and the new token is not
  // found.
  EXPECT_EQ(registry.devices, on_disk);
  EXPECT_FALSE(find_device_by_token(registry, "t"));
  auto events = capture.find(persist_failed);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "nudgelet_companion::devices");
  EXPECT_EQ(events[0].field("path"), devices_file().string());
  EXPECT_EQ(events[0].field("error"), approved.error().display());

  EXPECT_FALSE(approve_device(registry, "kept", "renamed", "t1"));  // a re-approval changes nothing either
  EXPECT_EQ(registry.devices, on_disk);
  EXPECT_FALSE(clear_devices(registry));
  EXPECT_EQ(registry.devices, on_disk);
  // A revocation still returns the removed device and empties the list in memory, even though its
  // write failed.
  EXPECT_TRUE(revoke_device(registry, "kept"));
  EXPECT_TRUE(registry.devices.empty());
  // One event each for the approval, the re-approval, the clear and the revocation.
  EXPECT_EQ(capture.find(persist_failed).size(), 4u);
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"nudgelet.devices.json"});  // no temporary left
}

}  // namespace
}  // namespace nudgelet::state
