/*
 * Records each run's program and arguments, then answers from a queue of scripted outcomes taken
 * front first; once the queue is empty, each run gets a default-constructed ExitStatus.
 */
#include "fakes/fake_process_runner.hpp"

namespace nudgelet::fakes {

support::Result<platform::ExitStatus> FakeProcessRunner::run(std::string_view program,
                                                            const std::vector<std::string>& arguments) {
  std::lock_guard lock(mutex_);
  // Recorded before the script is consulted, so runs that return a start error still appear in
  // runs().
  runs_.push_back({std::string(program), arguments});
  if (script_.empty()) return platform::ExitStatus{};
  auto next = std::move(script_.front());
  script_.pop_front();
  return next;
}

platform::ProgramInvocation FakeProcessRunner::power_program(platform::PowerAction action) const {
  switch (action) {
    case platform::PowerAction::Sleep:
      return {"power-sleep", {}};
    case platform::PowerAction::Restart:
      return {"power-restart", {}};
    case platform::PowerAction::Shutdown:
      return {"power-shutdown", {}};
    case platform::PowerAction::Lock:
      return {"power-lock", {}};
    case platform::PowerAction::Logoff:
      return {"power-logoff", {}};
  }
  // Reached only for a value outside the listed actions.
  return {"power-unknown", {}};
}

void FakeProcessRunner::push_exit_code(std::uint32_t code) {
  std::lock_guard lock(mutex_);
  script_.push_back(platform::ExitStatus{platform::ExitStatus::Kind::Code, code});
}

void FakeProcessRunner::push_start_error(support::Error error) {
  std::lock_guard lock(mutex_);
  // Queued as an unexpected, so the matching run returns that error instead of an exit status.
  script_.push_back(std::unexpected(std::move(error)));
}

std::vector<platform::ProgramInvocation> FakeProcessRunner::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

}  // namespace nudgelet::fakes
