#pragma once
// One server run: the pinned HTTPS listener, the optional plain-HTTP listener and the UDP
// discovery responder over one API state, until the stop signal (or a start-up error) ends it.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "api/http.hpp"
#include "api/pairing.hpp"
#include "platform/platform.hpp"
#include "service/options.hpp"
#include "service/shutdown.hpp"
#include "state/app_config.hpp"
#include "support/error.hpp"

namespace nudgelet::service {

// Runs on a multi-threaded runtime (service::Runtime) until `shutdown` completes and the
// listeners have stopped, or until a start-up step fails (the error's display text is what the
// desktop shell shows). The handlers and the responder act through `platform`; the TLS identity
// is kept in the data folder `data_dir`.
boost::asio::awaitable<support::Status> run_server(platform::Platform platform, std::filesystem::path data_dir,
                                                   state::SharedConfig config,
                                                   api::PairingState pairing, api::SharedDevices devices, bool headless,
                                                   ShutdownSignal shutdown, ServerOptions options = {});

}  // namespace nudgelet::service
