/*
 * Tests the desktop pairing prompt against a fake desktop whose dialog handler is scripted. Each
 * test checks how the answer settles the shared decision, the pending enrolment slot, the device
 * registry, the configuration flags, the saved config file and the tray log events. The fixture
 * gives the registry, the config, the pairing state and a ConfigWatch one temporary data directory
 * and one ManualClock. A dialog handler that advances that clock therefore decides whether the
 * waiting enrolment is still within its lifetime when the answer arrives. spawn_pairing_prompt and
 * launch_pairing_prompt are covered for running on their own thread and for a thread that cannot
 * start.
 */
#include "shell/prompt.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "fakes/fake_platform.hpp"
#include "state/config.hpp"
#include "state/devices.hpp"
#include "support/log.hpp"
#include "support/temp_dir.hpp"

namespace nudgelet::shell {
namespace {

using namespace std::chrono_literals;
using api::PairingDecision;
using support::log::Level;

// The fixed wording after the device part of the dialog text; tests build the whole expected
// message by prefixing the device part, so a wording change is made here once.
constexpr std::string_view tail =
    " wants to pair with this computer and enable remote mouse, keyboard, and power control.\n\n"
    "Only approve this if you just started pairing from the Nudgelet app on your own phone.\n\n"
    "Allow it?";

class PromptTest : public ::testing::Test {
 protected:
  // Members are all initialised before this body runs, so clock_ and fake_ already exist; the body
  // then replaces the default-built shared state with values tied to this test's directory and
  // clock.
  PromptTest() {
    state::DeviceRegistry registry;
    // The registry writes into the temporary data folder, so a test that puts a directory at this
    // path makes storing an approved device fail.
    registry.path = data_dir() / "nudgelet.devices.json";
    devices_ = state::SharedDevices(std::move(registry));
    state::AppConfig initial = state::default_config();
    initial.device_name = "Office PC";
    config_ = state::SharedConfig(initial);
    // The pairing state is built with the shared manual clock, so a waiting enrolment ages only
    // when a test advances clock_.
    pairing_ = api::new_pairing_state(std::nullopt, clock_);
    // The watch saves to the same data folder that saved_config reads, so a successful approval
    // leaves nudgelet.config.json there.
    watch_ = std::make_shared<ConfigWatch>(fake_.platform(), data_dir(), config_, ConfigFileTime{}, clock_);
  }

  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }

  // An enrolment from `peer` waiting since now, with the decision pending, as a started prompt
  // leaves it.
  api::PairingPromptRequest waiting_request(std::optional<std::string> device_name = "Pixel 8") {
    // Without a name the slot is left untouched, which models an activation with nothing waiting;
    // the decision is still reset to pending either way.
    if (device_name) {
      *pairing_.pending.slot.lock() =
          api::PendingPairing{"11111111-2222-4333-8444-555555555555", *device_name,
                              "66666666-7777-4888-9999-000000000000", clock_->now()};
    }
    *pairing_.decision.lock() = PairingDecision::pending;
    // The request shares the fixture's config, decision, slot and registry, so decision(),
    // pending_present() and registered() read back exactly what the prompt changed.
    return api::PairingPromptRequest{config_, pairing_.decision, pairing_.pending, devices_, "192.168.1.50"};
  }

  // Every dialog is answered by `answer` after the clock has moved by `open_for`.
  void answer_after(support::Duration open_for, bool answer) {
    // Advancing the clock inside the handler makes the dialog appear to stay open for open_for
    // before answering, which is how expiry is reached.
    desktop_.set_dialog_handler([this, open_for, answer](std::string_view, std::string_view) {
      clock_->advance(open_for);
      return answer ? platform::Answer::Yes : platform::Answer::No;
    });
  }

  PairingDecision decision() const { return *pairing_.decision.lock(); }
  bool pending_present() const { return pairing_.pending.slot.lock()->has_value(); }
  std::vector<state::PairedDevice> registered() const { return devices_.lock()->devices; }
  // A missing or unparsable file records a test failure and yields a default AppConfig, so the
  // calling test still runs to its end.
  state::AppConfig saved_config() const {
    auto loaded = state::parse_config(testing::slurp(data_dir() / "nudgelet.config.json"));
    EXPECT_TRUE(loaded.has_value());
    return loaded ? *loaded : state::AppConfig{};
  }
  // Keeps only tray-target messages, in logging order, so tests can compare the exact sequence.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : capture_.events())
      if (e.target == "nudgelet_companion::tray") out.push_back(e.message);
    return out;
  }

  // Declared first so it is destroyed last, after every member that points into its directory.
  testing::TempDir tmp_;
  // Must precede fake_, which is initialised from it.
  std::shared_ptr<support::ManualClock> clock_ = std::make_shared<support::ManualClock>();
  fakes::FakePlatform fake_{clock_};
  fakes::FakeDesktopIntegration& desktop_ = fake_.desktop;
  state::SharedConfig config_;
  state::SharedDevices devices_;
  api::PairingState pairing_;
  std::shared_ptr<ConfigWatch> watch_;
  support::log::Capture capture_;
};

TEST_F(PromptTest, DialogNamesThePhoneAndItsAddress) {
  answer_after(0s, false);
  prompt_pairing_approval(desktop_, *watch_, waiting_request("Pixel 8"));
  // The first dialog was answered No, which emptied the slot, so this request has no device name
  // to show.
  prompt_pairing_approval(desktop_, *watch_, waiting_request(std::nullopt));  // activation: nothing waits
  const auto dialogs = desktop_.dialogs();
  // Dialogs are recorded even when answered No, so both calls leave one each.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].first, "Nudgelet Pairing Request");
  EXPECT_EQ(dialogs[0].second, "A device at \"Pixel 8\" (at 192.168.1.50)" + std::string(tail));
  EXPECT_EQ(dialogs[1].second, "A device at 192.168.1.50" + std::string(tail));
}

TEST_F(PromptTest, YesWithinTheRequestLifetimeRegistersAndEnablesRemoteControl) {
  // Exactly 120s still counts as within the request lifetime: the enrolment starts at the clock's
  // current time and the answer comes 120s later, yet the device is registered; the next test adds
  // 1ns and it is not.
  answer_after(120s, true);
  prompt_pairing_approval(desktop_, *watch_, waiting_request());

  const auto devices = registered();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(devices[0].name, "Pixel 8");
  EXPECT_FALSE(pending_present());
  EXPECT_EQ(decision(), PairingDecision::approved);
  EXPECT_TRUE(config_.lock()->allow_input_commands);
  EXPECT_TRUE(config_.lock()->allow_power_commands);
  const state::AppConfig saved = saved_config();
  EXPECT_TRUE(saved.allow_input_commands);
  EXPECT_TRUE(saved.allow_power_commands);
  // The saved device_name is still "Office PC", so the save writes the in-memory configuration
  // rather than defaults with the two flags set.
  EXPECT_EQ(saved.device_name, "Office PC");
  // Registration is logged before the approval message.
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Nudgelet registered a paired phone with its own token",
                            "Nudgelet pairing approved on the desktop; input and power control enabled"}));
  const auto registration = capture_.find("Nudgelet registered a paired phone with its own token");
  EXPECT_EQ(registration[0].field("device"), "Pixel 8");
  EXPECT_EQ(registration[0].field("peer"), "192.168.1.50");
}

TEST_F(PromptTest, YesAfterExpiryRecordsApprovalWithoutADevice) {
  // 1ns past the lifetime: the Yes still records an approval and saves both flags, but no device
  // is registered and no registration message appears.
  answer_after(120s + 1ns, true);
  prompt_pairing_approval(desktop_, *watch_, waiting_request());

  EXPECT_TRUE(registered().empty());
  EXPECT_EQ(decision(), PairingDecision::approved);
  EXPECT_TRUE(saved_config().allow_input_commands);
  EXPECT_TRUE(saved_config().allow_power_commands);
  EXPECT_EQ(messages(), (std::vector<std::string>{
                            "Nudgelet pairing approved on the desktop; input and power control enabled"}));
}

TEST_F(PromptTest, NoOrAFailedDialogDropsTheRequestAndDenies) {
  // A dialog that could not be shown is handled exactly like No.
  for (platform::Answer answer : {platform::Answer::No, platform::Answer::NotShown}) {
    // Each pass clears the capture so the find below counts only this pass's events;
    // waiting_request refills the slot and resets the decision.
    capture_.clear();
    desktop_.set_dialog_handler([answer](std::string_view, std::string_view) { return answer; });
    prompt_pairing_approval(desktop_, *watch_, waiting_request());
    EXPECT_FALSE(pending_present());
    EXPECT_EQ(decision(), PairingDecision::denied);
    EXPECT_TRUE(registered().empty());
    EXPECT_FALSE(config_.lock()->allow_input_commands);
    // A denial saves nothing, so no config file appears.
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "nudgelet.config.json"));
    const auto denied = capture_.find("Nudgelet pairing request denied on the desktop");
    ASSERT_EQ(denied.size(), 1u);
    EXPECT_EQ(denied[0].level, Level::Info);
    EXPECT_EQ(denied[0].field("peer"), "192.168.1.50");
  }
}

TEST_F(PromptTest, PoisonedConfigurationStillApprovesAndLogsTheError) {
  // Throwing while the guard is held leaves the shared config poisoned, as the test name says.
  try {
    auto guard = config_.lock();
    throw std::runtime_error("holder panicked");
  } catch (const std::runtime_error&) {
  }
  answer_after(1s, true);
  prompt_pairing_approval(desktop_, *watch_, waiting_request());

  // The lock failure does not block the approval: the device is registered and the decision is
  // approved, but the flags cannot be saved and the approval message is not logged.
  EXPECT_EQ(registered().size(), 1u);
  EXPECT_EQ(decision(), PairingDecision::approved);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "nudgelet.config.json"));
  const auto failed = capture_.find("failed to persist approved pairing settings");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::Error);
  EXPECT_EQ(failed[0].field("error"), "failed to access config");
  EXPECT_FALSE(capture_.contains(Level::Info,
                                 "Nudgelet pairing approved on the desktop; input and power control enabled"));
}

TEST_F(PromptTest, FailedSaveKeepsTheFlagsInMemory) {
  // A folder where the configuration file should be: the replace cannot succeed.
  std::filesystem::create_directories(data_dir() / "nudgelet.config.json" / "occupied");
  answer_after(1s, true);
  prompt_pairing_approval(desktop_, *watch_, waiting_request());

  EXPECT_TRUE(config_.lock()->allow_input_commands);
  EXPECT_TRUE(config_.lock()->allow_power_commands);
  const auto failed = capture_.find("failed to persist approved pairing settings");
  ASSERT_EQ(failed.size(), 1u);
  // The error comes from the file replace, not the lock, and is never empty.
  EXPECT_NE(failed[0].field("error"), "failed to access config");
  EXPECT_FALSE(failed[0].field("error").value_or("").empty());
}

// The device list cannot be written (a folder where it goes, as a full disk refuses it): the
// phone is not paired, is told so, and the desktop user learns why; nothing of the Yes remains.
TEST_F(PromptTest, YesWhoseDeviceCannotBeStoredFailsThePairingAndTellsTheUser) {
  std::filesystem::create_directories(data_dir() / "nudgelet.devices.json" / "occupied");
  answer_after(1s, true);
  prompt_pairing_approval(desktop_, *watch_, waiting_request());

  EXPECT_TRUE(registered().empty());
  EXPECT_FALSE(pending_present());
  // A device that cannot be stored turns the Yes into a denial, and the configuration flags are
  // never set.
  EXPECT_EQ(decision(), PairingDecision::denied);
  EXPECT_FALSE(config_.lock()->allow_input_commands);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "nudgelet.config.json"));
  const auto failed = capture_.find("failed to store the approved phone; it is not paired");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, Level::Error);
  EXPECT_EQ(messages(), std::vector<std::string>{"failed to store the approved phone; it is not paired"});
  const auto notices = desktop_.notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].first, "Nudgelet Pairing Failed");
  // The notice is built from the same name, peer and logged error, so the user sees the same
  // reason the log records.
  EXPECT_EQ(notices[0].second, pairing_failed_text("Pixel 8", "192.168.1.50", *failed[0].field("error")));
  EXPECT_NE(notices[0].second.find("\"Pixel 8\" (at 192.168.1.50) could not be paired, because"), std::string::npos);
}

TEST_F(PromptTest, SpawnedPromptRunsOnItsOwnThread) {
  std::mutex mutex;
  std::thread::id dialog_thread;
  // The handler runs on the prompt's thread while the test reads dialog_thread, so both sides take
  // mutex.
  desktop_.set_dialog_handler([&](std::string_view, std::string_view) {
    std::lock_guard lock(mutex);
    dialog_thread = std::this_thread::get_id();
    return platform::Answer::No;
  });
  spawn_pairing_prompt(desktop_, watch_, waiting_request());
  // The denial's event is the detached thread's last step; wait for it (bounded, not timed).
  constexpr std::string_view denied = "Nudgelet pairing request denied on the desktop";
  // Polls at most 1000 times with 5ms sleeps, about five seconds, and stops as soon as the denial
  // event appears.
  for (int i = 0; i < 1000 && !capture_.contains(Level::Info, denied); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(capture_.contains(Level::Info, denied));
  EXPECT_EQ(decision(), PairingDecision::denied);
  std::lock_guard lock(mutex);
  EXPECT_NE(dialog_thread, std::this_thread::get_id());
}

TEST_F(PromptTest, ThreadThatCannotStartSettlesAsDenied) {
  // The starter callable normally launches the thread; throwing std::system_error here simulates
  // thread creation failing, and the request must still settle as denied with the slot cleared and
  // no dialog shown.
  launch_pairing_prompt(desktop_, watch_, waiting_request(), [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  EXPECT_EQ(decision(), PairingDecision::denied);
  EXPECT_FALSE(pending_present());
  EXPECT_TRUE(desktop_.dialogs().empty());
  EXPECT_TRUE(capture_.contains(Level::Error, "failed to start the pairing approval prompt"));
}

}  // namespace
}  // namespace nudgelet::shell
