#pragma once
// POST /v1/command: authenticate (pairing token or a paired phone's token, never a pairing
// code), apply the permission gates of the command's class, carry the command out and answer.

#include "api/app.hpp"
#include "api/command.hpp"
#include "api/http.hpp"
#include "api/replies.hpp"

namespace nudgelet::api {

enum class CommandClass { Input, Power, Ungated };

CommandClass command_class(const CommandRequest& command);

HandlerReply handle_command(const ApiState& state, const PeerAddress& client, const Headers& headers,
                            const CommandRequest& command);

}  // namespace nudgelet::api
