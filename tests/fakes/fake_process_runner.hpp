#pragma once
// A scripted process runner: records every run, answers with scripted exit statuses or start
// errors (in order, then the default), and names harmless power programs.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process_runner.hpp"

namespace nudgelet::fakes {

class FakeProcessRunner final : public platform::ProcessRunner {
 public:
  support::Result<platform::ExitStatus> run(std::string_view program, const std::vector<std::string>& arguments) override;
  // "power-<action>" with no arguments: recognisable, and never a real program.
  platform::ProgramInvocation power_program(platform::PowerAction action) const override;

  // The next run answers with this (queued in order); afterwards runs exit with 0.
  void push_exit_code(std::uint32_t code);
  void push_start_error(support::Error error);

  std::vector<platform::ProgramInvocation> runs() const;

 private:
  mutable std::mutex mutex_;
  std::deque<support::Result<platform::ExitStatus>> script_;
  std::vector<platform::ProgramInvocation> runs_;
};

}  // namespace nudgelet::fakes
