// The body of the program's server threads.

#include <memory>

#include "service/runtime.hpp"
#include "service/server.hpp"
#include "shell/supervisor.hpp"

namespace nudgelet::shell {

ServerThreadResult run_server_thread(const platform::Platform& platform, const std::filesystem::path& data_dir,
                                     state::SharedConfig config,
                                     api::PairingState pairing, state::SharedDevices devices,
                                     service::ShutdownSignal stop) {
  auto runtime = service::Runtime::create();
  if (!runtime) return std::unexpected(runtime.error().display());
  // An exception escaping the run unwinds through here; the runtime's destructor then shuts it
  // down just the same before the thread ends.
  const support::Status result = (*runtime)->block_on(
      service::run_server(platform, data_dir, std::move(config), std::move(pairing), std::move(devices), false, std::move(stop)));
  (*runtime)->shutdown();
  if (!result) return std::unexpected(result.error().display());
  return {};
}

}  // namespace nudgelet::shell
