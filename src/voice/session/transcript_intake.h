// The transcript intake: the one task of a Listen session that owns its local transcript. It takes
// the session's TranscriptEvents one at a time, in arrival order:
//
//   Admit       creates the transcript file, admits the session (admission.h), answers, and starts
//               the upload of the committed turns (transcript_upload.h)
//   Listening   records the activation and shows the first live transcript (a demo session's
//               question, else nothing)
//   Notice      mirrors the capture's message into the status
//   Turn        appends the turn and forces it to stable storage; only then the committed-turn
//               signal, the live transcript, and the dialogue (under its lock, with the 350 ms
//               continuation deadline) followed by one wake of the dialogue notifier
//
// It ends with the stop signal, when every sender has gone, when the asker of the admission has
// gone before the answer, or after a failure, which it reports by ending the session
// (finish_with_error) unless the session is already stopping. Nobody awaits it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/notify.h"
#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "src/voice/session/dialogue.h"
#include "src/voice/session/listen_context.h"
#include "src/voice/transcripts/transcript_events.h"

namespace kestro::voice {

inline constexpr std::string_view kTranscriptNotInitialized = "Local transcript was not initialized";

// The intake of one session. `finish` is only handed on to admission.
asio::awaitable<void> run_transcript_intake(ListenContext context, std::string session_id, TranscriptReceiver events,
                                            std::string project_id, codec::Uuid owner,
                                            async::WatchSender<bool> finish, SharedDialogue dialogue,
                                            std::shared_ptr<async::Notify> notifier, async::WatchReceiver<bool> stop);

// Shows `text` as the live transcript of `session_id` while it is the installed session (never for
// the microphone, never while answering) and emits the status.
asio::awaitable<void> update_live_transcript(VoiceContext context, std::string session_id, Source source,
                                             std::string text);

// Hands a committed turn to the coordinator: the prefetches and the ledger learn of it and the
// continuation deadline moves to `recognized_at` (or `now`) + 350 ms, under the dialogue lock;
// then one waiter of `notifier` wakes.
asio::awaitable<void> record_dialogue_turn(SharedDialogue dialogue, std::shared_ptr<async::Notify> notifier,
                                           SpokenTurn turn, std::optional<std::chrono::nanoseconds> recognized_at,
                                           std::chrono::nanoseconds now);

}  // namespace kestro::voice
