#pragma once
// POST /v1/command: authenticate (pairing token or a paired phone's token, never a pairing
// code), apply the permission gates of the command's class, carry the command out and answer.

#include "api/app.hpp"
#include "api/http.hpp"
#include "api/replies.hpp"
#include "control/command.hpp"

namespace nudgelet::api {

enum class CommandClass { Input, Power, Ungated };

CommandClass command_class(const control::CommandRequest& command);

// Once admitted, a command that may block (see control::may_block) is answered as work for the
// blocking pool; the pointer commands are carried out at once.
ReplyOrWork<HandlerReply> handle_command(const ApiState& state, const PeerAddress& client, const Headers& headers,
                                         const control::CommandRequest& command);

}  // namespace nudgelet::api
