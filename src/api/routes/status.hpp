#pragma once
// The read-only routes: GET "/", "/v1/health", "/v1/info" and "/v1/pairing/check".

#include "api/app.hpp"
#include "api/http.hpp"
#include "api/replies.hpp"

namespace nudgelet::api {

HandlerReply handle_root(const ApiState& state, const PeerAddress& client, const Headers& headers);
// Never refuses: a poisoned configuration lock gives the reply of the default configuration.
HandlerReply handle_health(const ApiState& state, const PeerAddress& client, const Headers& headers);
// Authenticates only when the configuration has require_auth_for_info.
HandlerReply handle_info(const ApiState& state, const PeerAddress& client, const Headers& headers);
HandlerReply handle_pairing_check(const ApiState& state, const PeerAddress& client, const Headers& headers);

}  // namespace nudgelet::api
