// The listen commands: the listen demo and the listen session, as the router takes them. Bodies of
// a subsystem that is not built yet answer that the command is not available; their parameters are
// decoded as the real bodies will decode them.
#pragma once

#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "src/commands/command.h"
#include "src/voice/session/listen_context.h"
#include "src/voice/session/listen_start.h"

namespace kestro::voice {

std::vector<app::Command> commands(ListenContext context, std::shared_ptr<ListenStartHost> host);

// The status as voice_status replies it: the stored one with its configured flags recomputed.
asio::awaitable<VoiceStatus> voice_status(ListenContext context);

// Ends listening: while an answer is being produced the session stays installed, inactive, until
// the answer is complete (its platform session paused); otherwise the session is stopped as by
// voice_stop.
asio::awaitable<Result<VoiceStatus>> finish_current_answer(ListenContext context);

}  // namespace kestro::voice
