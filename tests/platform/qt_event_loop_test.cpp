// The Qt event loop under the suite's own Xvfb: the order of its callbacks, clicks posted from
// other threads, timed wake-ups, and the yes/no dialog on the UI thread and from other threads.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop_integration.hpp"
#include "platform/linux/desktop_backend.hpp"
#include "platform/qt_desktop_fixture.hpp"

namespace nudgelet::testing {
namespace {

using platform::ActiveLoop;
using platform::LoopEvent;
using platform::MenuClick;
namespace linux_backend = platform::linux_backend;

// Maps each event to a short label so that a whole run can be compared as one vector of strings; a
// MenuClick label carries its id, for example "click:first".
std::string name_of(const LoopEvent& event) {
  if (std::holds_alternative<platform::LoopStarted>(event)) return "started";
  if (const auto* click = std::get_if<MenuClick>(&event)) return "click:" + click->id;
  if (std::holds_alternative<platform::AboutToWait>(event)) return "wait";
  if (std::holds_alternative<platform::LoopExiting>(event)) return "exiting";
  if (std::holds_alternative<platform::WindowEventFor>(event)) return "window";
  return "other";
}

// AboutToWait arrives as often as the loop happens to wake, so tests that check order drop it to
// get the same sequence on every run.
std::vector<std::string> without_waits(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (const auto& n : names) {
    if (n != "wait") kept.push_back(n);
  }
  return kept;
}

// Presses `key` in the dialog titled `caption` once it is on the screen; gives up after 10 s.
std::thread answer_dialog(std::string caption, std::string key) {
  // The title is anchored with `^` and `$` because xdotool matches names as patterns. The search
  // exits 0 only once a visible window has that title. After 10 s the thread returns without
  // pressing anything, so joining it always ends.
  return std::thread([caption = std::move(caption), key = std::move(key)] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < give_up) {
      if (run_program({"xdotool", "search", "--onlyvisible", "--name", "^" + caption + "$"}) == 0) {
        run_program({"xdotool", "key", key});
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
}

// The handler exits on the first click while the second is still queued. The second click must
// never reach the handler, and "exiting" must be the last callback.
TEST_F(QtDesktopTest, CallbacksRunFromStartToExitAndNothingFollowsTheExit) {
  std::vector<std::string> seen;
  run_loop([&](ActiveLoop& loop, const LoopEvent& event) {
    seen.push_back(name_of(event));
    if (std::holds_alternative<platform::LoopStarted>(event)) {
      EXPECT_TRUE(proxy_->send(MenuClick{"first"}));
      EXPECT_TRUE(proxy_->send(MenuClick{"second"}));
    }
    if (name_of(event) == "click:first") loop.exit();
  });
  EXPECT_EQ(without_waits(seen), (std::vector<std::string>{"started", "click:first", "exiting"}));
  // After run returns, send reports false instead of queueing an event nobody will read.
  EXPECT_FALSE(proxy_->send(MenuClick{"late"})) << "a loop that has ended takes no more events";
}

// Exiting inside LoopStarted must skip even the first AboutToWait. The sequence is compared
// unfiltered, so it must be exactly started, exiting.
TEST_F(QtDesktopTest, ExitAskedForAtTheStartEndsTheLoopBeforeItWaits) {
  std::vector<std::string> seen;
  run_loop([&](ActiveLoop& loop, const LoopEvent& event) {
    seen.push_back(name_of(event));
    if (std::holds_alternative<platform::LoopStarted>(event)) loop.exit();
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"started", "exiting"}));
}

// The loop is built directly rather than through run_loop, because run_loop asserts on the value
// run returns, and here run throws instead.
TEST_F(QtDesktopTest, HandlerThatThrowsEndsTheLoopAndRunPassesTheExceptionOn) {
  auto loop = shell().create_event_loop();
  ASSERT_TRUE(loop) << loop.error().display();
  auto proxy = (*loop)->proxy();
  std::vector<std::string> seen;
  EXPECT_THROW((void)(*loop)->run([&](ActiveLoop&, const LoopEvent& event) {
    seen.push_back(name_of(event));
    if (std::holds_alternative<platform::LoopStarted>(event)) proxy->send(MenuClick{"boom"});
    if (name_of(event) == "click:boom") throw std::runtime_error("handler failed");
  }),
               std::runtime_error);
  ASSERT_FALSE(seen.empty());
  // Even when the handler throws, the loop still delivers LoopExiting before passing the exception
  // out of run.
  EXPECT_EQ(seen.back(), "exiting") << "the loop still says goodbye";
  EXPECT_FALSE(proxy->send(MenuClick{"late"}));
}

// The poster thread is created inside the handler and joined only after run_loop returns. The loop
// runs on the test's own thread, so the handler must see the worker's click on that same thread.
TEST_F(QtDesktopTest, ClickPostedFromAnotherThreadArrivesOnTheLoopThread) {
  std::thread poster;
  std::atomic<bool> sent{false};
  std::thread::id handled_on;
  run_loop([&](ActiveLoop& loop, const LoopEvent& event) {
    if (std::holds_alternative<platform::LoopStarted>(event)) {
      // The worker captures its own copy of the shared proxy pointer and stores send's result in
      // an atomic, because the test thread reads it.
      poster = std::thread([proxy = proxy_, &sent] { sent = proxy->send(MenuClick{"from-worker"}); });
    }
    if (const auto* click = std::get_if<MenuClick>(&event); click && click->id == "from-worker") {
      handled_on = std::this_thread::get_id();
      loop.exit();
    }
  });
  poster.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(handled_on, std::this_thread::get_id());
}

// A deadline of 60 ms is set once at start. Each AboutToWait before it re-arms the same deadline
// rather than a new one, so the flag proves a wake-up came at or after that time.
TEST_F(QtDesktopTest, TimedWakeUpBringsAboutToWaitOnceTheDeadlineHasPassed) {
  std::chrono::steady_clock::time_point deadline;
  bool woke_after_deadline = false;
  run_loop([&](ActiveLoop& loop, const LoopEvent& event) {
    if (std::holds_alternative<platform::LoopStarted>(event)) {
      deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
      loop.wait_until(deadline);
    }
    if (std::holds_alternative<platform::AboutToWait>(event)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        woke_after_deadline = true;
        loop.exit();
      } else {
        loop.wait_until(deadline);  // woken early by something else: keep the same wake-up
      }
    }
  });
  EXPECT_TRUE(woke_after_deadline);
}

// show_yes_no_dialog blocks inside the handler while the dialog runs a loop of its own. The
// "later" click posted just before it must be held back until the dialog returns, giving the order
// ask, answered yes, later.
TEST_F(QtDesktopTest, DialogOnTheLoopThreadHoldsBackOtherEventsUntilAnswered) {
  if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  std::vector<std::string> seen;
  std::thread answerer;
  run_loop([&](ActiveLoop& loop, const LoopEvent& event) {
    if (std::holds_alternative<platform::LoopStarted>(event)) proxy_->send(MenuClick{"ask"});
    const auto* click = std::get_if<MenuClick>(&event);
    if (click == nullptr) return;
    if (click->id == "ask") {
      seen.push_back("ask");
      proxy_->send(MenuClick{"later"});  // arrives while the dialog's own loop runs
      // The answerer starts before the dialog is shown because the call below does not return
      // until the dialog is answered.
      answerer = answer_dialog("Nudgelet dialog test", "y");
      const platform::Answer answer = linux_backend::show_yes_no_dialog("Nudgelet dialog test", "Proceed?");
      seen.push_back(answer == platform::Answer::Yes ? "answered yes" : "answered otherwise");
    } else if (click->id == "later") {
      seen.push_back("later");
      loop.exit();
    }
  });
  answerer.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"ask", "answered yes", "later"}));
}

// SIGTERM arrives while a dialog blocks the handler. The dialog must return No, and the EndSignal
// event named "SIGTERM" is handled only after that, so it is recorded second.
TEST_F(QtDesktopTest, AnEndSignalAnswersTheOpenDialogNoAndFollowsIt) {
  if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  std::vector<std::string> seen;
  std::thread signaller;
  run_loop([&](ActiveLoop& loop, const LoopEvent& event) {
    if (std::holds_alternative<platform::LoopStarted>(event)) proxy_->send(MenuClick{"ask"});
    if (const auto* end = std::get_if<platform::EndSignal>(&event)) {
      seen.emplace_back(end->name);
      loop.exit();
    }
    const auto* click = std::get_if<MenuClick>(&event);
    if (click == nullptr || click->id != "ask") return;
    // The signaller waits until the dialog is visible, or 10 s pass, then signals the whole
    // process.
    signaller = std::thread([] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (std::chrono::steady_clock::now() < give_up &&
             run_program({"xdotool", "search", "--onlyvisible", "--name", "^Nudgelet signal test$"}) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(::getpid(), SIGTERM);  // as the session does when it ends
    });
    const platform::Answer answer = linux_backend::show_yes_no_dialog("Nudgelet signal test", "Proceed?");
    seen.push_back(answer == platform::Answer::No ? "answered no" : "answered otherwise");
  });
  signaller.join();
  EXPECT_EQ(seen, (std::vector<std::string>{"answered no", "SIGTERM"}));
}

// A dialog asked from a worker thread is shown by the running loop. The worker posts "answered"
// once it has its answer, so the loop ends only after that.
TEST_F(QtDesktopTest, DialogAskedFromAnotherThreadIsShownByTheLoopAndAnswered) {
  if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  // The answer is written on the asker thread and read on the test thread, so it is held in an
  // atomic.
  std::atomic<std::optional<platform::Answer>> answer;
  std::thread asker;
  std::thread answerer;
  run_loop([&](ActiveLoop& loop, const LoopEvent& event) {
    if (std::holds_alternative<platform::LoopStarted>(event)) {
      answerer = answer_dialog("Nudgelet approval test", "Escape");
      asker = std::thread([&answer, proxy = proxy_] {
        answer = linux_backend::show_yes_no_dialog("Nudgelet approval test", "Allow it?");
        proxy->send(MenuClick{"answered"});
      });
    }
    if (const auto* click = std::get_if<MenuClick>(&event); click && click->id == "answered") loop.exit();
  });
  asker.join();
  answerer.join();
  EXPECT_EQ(answer.load(), platform::Answer::No) << "Escape answers No";

  // With no loop running there is nobody to show it.
  std::optional<platform::Answer> after;
  // This runs after run_loop has ended, so no loop exists and the call returns NotShown at once
  // instead of blocking.
  std::thread([&after] { after = linux_backend::show_yes_no_dialog("Nudgelet approval test", "Again?"); }).join();
  EXPECT_EQ(after, platform::Answer::NotShown);
}

TEST_F(QtDesktopTest, DialogAskedBeforeTheLoopRunsWaitsForItAndIsShown) {
  if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  // As when a phone enrols while the program is still starting: the server is up, the loop not yet.
  std::atomic<std::optional<platform::Answer>> answer;
  std::thread asker;
  std::thread answerer;
  // Runs in run_loop's before_run hook, after the loop is made but before it runs. It waits until
  // the request is queued (dialogs_waiting is nonzero), already answered, or 10 s have passed.
  // This makes the dialog request come before the loop starts.
  const auto ask_before_the_loop_runs = [&] {
    asker = std::thread([&answer, proxy = proxy_] {
      answer = linux_backend::show_yes_no_dialog("Nudgelet early request", "Allow it?");
      proxy->send(MenuClick{"answered"});
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (linux_backend::dialogs_waiting() == 0 && !answer.load() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  run_loop(
      [&](ActiveLoop& loop, const LoopEvent& event) {
        // The answerer can only find the window once the loop runs and shows the queued dialog.
        if (std::holds_alternative<platform::LoopStarted>(event)) answerer = answer_dialog("Nudgelet early request", "y");
        if (const auto* click = std::get_if<MenuClick>(&event); click && click->id == "answered") loop.exit();
      },
      std::chrono::seconds(20), ask_before_the_loop_runs);
  asker.join();
  answerer.join();
  EXPECT_EQ(answer.load(), platform::Answer::Yes) << "shown once the loop ran, and answered there";
}

// The dialog is open on the screen when the loop exits. Its call on the asker thread must then
// return NotShown rather than stay blocked.
TEST_F(QtDesktopTest, DialogStillOpenWhenTheLoopEndsIsAnsweredNotShown) {
  if (!find_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  std::atomic<std::optional<platform::Answer>> answer;
  std::thread asker;
  std::thread watcher;
  run_loop([&](ActiveLoop& loop, const LoopEvent& event) {
    if (std::holds_alternative<platform::LoopStarted>(event)) {
      asker = std::thread([&answer] { answer = linux_backend::show_yes_no_dialog("Nudgelet open dialog", "Wait?"); });
      // Tells the loop once the dialog is on the screen.
      watcher = std::thread([proxy = proxy_] {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
          if (run_program({"xdotool", "search", "--onlyvisible", "--name", "^Nudgelet open dialog$"}) == 0) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // "shown" is sent even after the 10 s search fails, so the loop still ends and the answer
        // check reports the failure.
        proxy->send(MenuClick{"shown"});
      });
    }
    if (const auto* click = std::get_if<MenuClick>(&event); click && click->id == "shown") loop.exit();
  });
  watcher.join();
  asker.join();
  EXPECT_EQ(answer.load(), platform::Answer::NotShown);
}

}  // namespace
}  // namespace nudgelet::testing

namespace nudgelet::testing {
namespace {

// Without a usable display, creating the event loop must return an error value rather than abort
// the process. Unset and empty DISPLAY give the same message; an address with no server names that
// address.
TEST(QtDesktopWithoutDisplay, EventLoopIsAnErrorRatherThanAnAbort) {
  if (!platform::linux_backend::desktop_available()) GTEST_SKIP() << "built without the desktop";
  struct Case {
    std::optional<std::string> display;
    std::string error;
  };
  const std::vector<Case> cases{
      {std::nullopt, "failed to create the event loop: DISPLAY is not set"},
      {"", "failed to create the event loop: DISPLAY is not set"},
      {":4242", "failed to create the event loop: cannot open X display :4242"},
  };
  for (const auto& c : cases) {
    // A nullopt value leaves DISPLAY unset for this case, in the way the fixture unsets the
    // session bus address.
    ScopedEnv display("DISPLAY", c.display);
    auto shell = platform::linux_backend::make_desktop_shell();
    auto loop = shell->create_event_loop();
    ASSERT_FALSE(loop) << c.display.value_or("(unset)");
    EXPECT_EQ(loop.error().display(), c.error);
  }
}

}  // namespace
}  // namespace nudgelet::testing
