// The XTest input sink against an Xvfb server the test starts itself; the session's own DISPLAY
// is never used.

#include "platform/linux/input_sink_xtest.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "api/api_fixture.hpp"
#include "api/router.hpp"
#include "platform/services.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

extern char** environ;

namespace nudgelet::platform::linux_backend {
namespace {

std::optional<std::string> find_in_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::nullopt;
}

// An Xvfb on the first free display from :90 to :120, ready once it has written its display
// number to the pipe given by -displayfd.
class Xvfb {
 public:
  static std::optional<Xvfb> start() {
    auto program = find_in_path("Xvfb");
    if (!program) return std::nullopt;
    for (int n = 90; n <= 120; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      struct stat info {};
      if (::stat(lock.c_str(), &info) == 0) continue;
      int fds[2];
      if (::pipe(fds) != 0) return std::nullopt;
      ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
      const std::string display = ":" + std::to_string(n);
      const std::string fd_text = std::to_string(fds[1]);
      std::vector<std::string> args{*program, display, "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                    "-displayfd", fd_text};
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      pid_t pid = 0;
      const int spawned = ::posix_spawn(&pid, program->c_str(), &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(fds[1]);
      if (spawned != 0) {
        ::close(fds[0]);
        return std::nullopt;
      }
      // Blocks until the server is ready (it writes the number) or has given up (end of pipe).
      std::string written;
      char c = 0;
      while (::read(fds[0], &c, 1) == 1 && c != '\n') written.push_back(c);
      ::close(fds[0]);
      if (written == std::to_string(n)) return Xvfb(pid, display);
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    return std::nullopt;
  }

  Xvfb(Xvfb&& other) noexcept : pid_(std::exchange(other.pid_, 0)), display_(std::move(other.display_)) {}
  Xvfb& operator=(Xvfb&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, 0);
      display_ = std::move(other.display_);
    }
    return *this;
  }
  ~Xvfb() { stop(); }
  const std::string& display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }
  pid_t pid_;
  std::string display_;
};

// Sets DISPLAY for the life of the object and restores what was there.
class ScopedDisplayVariable {
 public:
  explicit ScopedDisplayVariable(const char* value) {
    if (const char* old = std::getenv("DISPLAY")) previous_ = old;
    if (value) {
      ::setenv("DISPLAY", value, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }
  ~ScopedDisplayVariable() {
    if (previous_) {
      ::setenv("DISPLAY", previous_->c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

 private:
  std::optional<std::string> previous_;
};

class XTestSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = Xvfb::start();
    if (!server_) GTEST_SKIP() << "Xvfb is not available";
    display_variable_.emplace(server_->display().c_str());
    observer_ = XOpenDisplay(server_->display().c_str());
    ASSERT_NE(observer_, nullptr);
    sink_ = make_input_sink();
    ASSERT_TRUE(sink_->connect().has_value());
  }
  void TearDown() override {
    sink_.reset();  // closes its connection before the server goes
    if (observer_) XCloseDisplay(observer_);
    display_variable_.reset();
    server_.reset();
  }

  // What a second client of the server sees.
  unsigned int pointer_buttons() {
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(observer_, XDefaultRootWindow(observer_), &root, &child, &rx, &ry, &wx, &wy, &mask);
    return mask;
  }
  std::vector<KeyCode> pressed_keys() {
    char keys[32] = {};
    XQueryKeymap(observer_, keys);
    std::vector<KeyCode> pressed;
    for (int i = 0; i < 256; ++i) {
      if ((keys[i / 8] >> (i % 8)) & 1) pressed.push_back(static_cast<KeyCode>(i));
    }
    return pressed;
  }
  KeySym first_keysym(KeyCode code) {
    int per_code = 0;
    KeySym* syms = XGetKeyboardMapping(observer_, code, 1, &per_code);
    const KeySym sym = (syms && per_code > 0) ? syms[0] : NoSymbol;
    if (syms) XFree(syms);
    return sym;
  }

  std::optional<Xvfb> server_;
  std::optional<ScopedDisplayVariable> display_variable_;
  Display* observer_ = nullptr;
  std::unique_ptr<XTestInputSink> sink_;
};

TEST_F(XTestSinkTest, MouseMoveCommandMovesThePointer) {
  api::testing::ApiFixture api;
  {
    auto config = api.config.lock();
    config->allow_input_commands = true;
  }
  Services services{.input = sink_.get()};
  ScopedServices scoped(services);
  ASSERT_TRUE(sink_->set_cursor_position({100, 100}));

  auto headers = api::testing::token(api::testing::test_api_token);
  headers.emplace_back("content-type", "application/json");
  api::Router router = api::build_api_router(api.state);
  api::Response reply = router.handle(api::testing::make_request(
      "POST", "/v1/command", headers, R"({"type":"mouse_move","delta_x":10,"delta_y":-5})"));
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, R"({"ok":true,"message":"mouse moved by 10, -5"})");
  EXPECT_EQ(sink_->cursor_position(), (CursorPosition{110, 95}));

  // The server clips the pointer to the screen.
  ASSERT_TRUE(sink_->set_cursor_position({5000, -70000}));
  EXPECT_EQ(sink_->cursor_position(), (CursorPosition{1279, 0}));
}

TEST_F(XTestSinkTest, ButtonsAndNamedKeysReachTheServer) {
  ASSERT_TRUE(sink_->send(MouseRecord{input::mouse_left_down, 0}));
  EXPECT_NE(pointer_buttons() & Button1Mask, 0u);
  ASSERT_TRUE(sink_->send(MouseRecord{input::mouse_left_up, 0}));
  EXPECT_EQ(pointer_buttons() & Button1Mask, 0u);

  const KeyCode control = XKeysymToKeycode(observer_, XK_Control_L);
  ASSERT_NE(control, 0);
  ASSERT_TRUE(sink_->send(KeyRecord{input::vk_control, 0, 0}));
  EXPECT_EQ(pressed_keys(), std::vector<KeyCode>{control});
  ASSERT_TRUE(sink_->send(KeyRecord{input::vk_control, 0, input::key_up}));
  EXPECT_TRUE(pressed_keys().empty());
}

TEST_F(XTestSinkTest, UnicodeRecordsTypeThroughASpareKeycode) {
  struct Case {
    std::u16string units;
    KeySym keysym;
  };
  for (const Case& c : {Case{u"\u00E9", XK_eacute}, Case{u"\U0001F600", 0x0101F600}}) {
    for (char16_t unit : c.units) ASSERT_TRUE(sink_->send(KeyRecord{0, unit, input::key_unicode}));
    auto pressed = pressed_keys();
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(first_keysym(pressed[0]), c.keysym);
    for (char16_t unit : c.units) ASSERT_TRUE(sink_->send(KeyRecord{0, unit, input::key_unicode | input::key_up}));
    EXPECT_TRUE(pressed_keys().empty());
  }
  // A layout key is the key that already carries the character.
  EXPECT_EQ(sink_->layout_scan_code(u'c'), XKeysymToKeycode(observer_, XK_c));
}

TEST(XTestSinkWithoutDisplay, ReportsAClearError) {
  ScopedDisplayVariable no_display(nullptr);
  auto sink = make_input_sink();
  auto connected = sink->connect();
  ASSERT_FALSE(connected.has_value());
  EXPECT_EQ(connected.error().message(), "cannot open X display: DISPLAY is not set");
  EXPECT_EQ(sink->cursor_position(), std::nullopt);
  EXPECT_FALSE(sink->set_cursor_position({1, 1}));
  EXPECT_FALSE(sink->send(MouseRecord{input::mouse_left_down, 0}));
}

}  // namespace
}  // namespace nudgelet::platform::linux_backend
