#pragma once
// The program's entry: logging, the command line, the one-shot modes, the configuration load,
// the desktop integration (dark menus, start-up registration, single instance) and the tray
// application, turned into the process exit status.

#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "shell/tray.hpp"
#include "support/error.hpp"

namespace nudgelet::shell {

inline constexpr std::string_view headless_server_option = "--headless-server";
inline constexpr std::string_view config_path_option = "--config-path";
inline constexpr std::string_view prepare_install_config_option = "--prepare-install-config";

// Everything after the logging set-up, from the command line (all arguments, the program's own
// path first) to the end of the tray application, on `platform`.
support::Status run_companion(const platform::Platform& platform, const std::vector<std::string>& args,
                              const TrayOptions& tray = {});

// The whole program: installs the logger from the environment, runs the program, gives the exit
// status (support::exit_status).
int run_main(const platform::Platform& platform, const std::vector<std::string>& args);

}  // namespace nudgelet::shell
