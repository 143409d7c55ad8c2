/*
 * Authenticates a wake request and returns the packet send as BlockingWork. The request is copied
 * into the work, so it outlives this call. A missing broadcast or port uses the control defaults,
 * and a failed send is answered with 400.
 */
#include "api/routes/wake.hpp"

#include "api/auth.hpp"
#include "control/wake_on_lan.hpp"

namespace nudgelet::api {

ReplyOrWork<HandlerReply> handle_wake(const ApiState& state, const PeerAddress& client, const Headers& headers,
                                      const control::WakeRequest& request) {
  if (auto admitted = snapshot_and_authenticate(state, client, headers, true, PairingCodeRule::Reject); !admitted) {
    return HandlerReply(admitted.error());
  }
  // The packet goes out on the blocking pool.
  return BlockingWork<HandlerReply>{[request]() -> HandlerReply {
    auto sent = control::send_wake_on_lan(request.mac, request.broadcast.value_or(std::string(control::default_wake_broadcast)),
                                          request.port.value_or(control::default_wake_port));
    // The send error's display text becomes the message unchanged.
    if (!sent) return ApiError{sent.error().display(), 400};
    return success("wake packet sent");
  }};
}

}  // namespace nudgelet::api
