#pragma once
// Child programs: started by name (the system's search for executables), with the standard
// handles, environment and working directory inherited, and waited for without a time limit.
// Also the programs that carry out the power actions on this platform.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace nudgelet::platform {

// How a child ended: its exit code, or (POSIX only) the signal that ended it.
struct ExitStatus {
  enum class Kind : std::uint8_t { Code, Signal };
  Kind kind = Kind::Code;
  std::uint32_t value = 0;
  bool success() const { return kind == Kind::Code && value == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct ProgramInvocation {
  std::string program;
  std::vector<std::string> arguments;
  bool operator==(const ProgramInvocation&) const = default;
};

enum class PowerAction : std::uint8_t { Sleep, Restart, Shutdown, Lock, Logoff };

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;

  // Runs the program to its end; the OS error when it cannot be started.
  virtual support::Result<ExitStatus> run(std::string_view program, const std::vector<std::string>& arguments) = 0;
  // The program and arguments that carry out `action` here.
  virtual ProgramInvocation power_program(PowerAction action) const = 0;
};

}  // namespace nudgelet::platform
