// Voice answers left over from an earlier run: cloud_voice_pending lists those whose action
// completed (their markers stay until cloud_voice_acknowledge confirms that a session holds the
// answer) and clears the markers of other desktop-run actions whose result is saved.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/cloud_actions/action_records.h"
#include "src/storage/sessions/sessions_storage.h"

namespace kestro::cloud_actions {

struct CloudActionsContext;

// The answer batch of a finished live answer, as the front end shows a fresh one, or why it
// cannot be built (ACTION_SOURCE_UNAVAILABLE, RESULT_EXPIRED, INVALID_AI_RESULT). The layer that
// reads model replies supplies it.
using VoiceBatch = std::function<Result<json::Value>(ActionSnapshot snapshot, const VoiceRecovery& recovery)>;

// The JSON array of RecoveredVoice; see the header comment.
asio::awaitable<Result<json::Value>> cloud_voice_pending(CloudActionsContext context, codec::Uuid owner);

// Deletes the marker of voice answer `id` once a session of the account holds it: null, or
// CLOUD_RESULT_NOT_SAVED.
asio::awaitable<Result<json::Value>> cloud_voice_acknowledge(CloudActionsContext context, codec::Uuid owner,
                                                             codec::Uuid id);

// The check and deletion behind cloud_voice_acknowledge, on the sessions store's sequence.
Status acknowledge_saved_voice(storage::sessions_storage::Cache& cache, const std::filesystem::path& data_directory, const codec::Uuid& owner,
                               const codec::Uuid& id);

}  // namespace kestro::cloud_actions
