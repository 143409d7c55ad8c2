#pragma once
// POST "/v1/wake": sends a Wake-on-LAN packet for a phone.

#include "api/app.hpp"
#include "api/http.hpp"
#include "api/replies.hpp"
#include "control/command.hpp"

namespace nudgelet::api {

// Authenticated (device tokens yes, no pairing code); no permission flag applies. Once admitted,
// sending is work that may block.
ReplyOrWork<HandlerReply> handle_wake(const ApiState& state, const PeerAddress& client, const Headers& headers,
                                      const control::WakeRequest& request);

}  // namespace nudgelet::api
