// A listen turn's transcription reply that also carries a question detection: the reply is a
// JSON transcription (no detection), or an event stream whose first event "transcript" holds the
// transcription, followed by "detection_unavailable" {code} or the detection action's events.
// The transcription goes to the waiting listen pipeline as soon as it is known; the detection is
// then followed to its end and its snapshot saved as the detection action's local result, where a
// desktop-owned run of the same action finds it. Nothing here asks the platform anything: an
// unclear end of the detection is DETECTION_UNAVAILABLE.
#pragma once

#include <asio/awaitable.hpp>

#include "base/async/oneshot.h"
#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/http/client.h"
#include "base/json/json.h"
#include "src/cloud_actions/action_records.h"
#include "src/cloud_actions/local_content.h"

namespace kestro::cloud_actions {

// Where the transcription goes: the value of the "transcript" event (or the JSON body), or the
// code that stands in for it.
using TranscriptionSender = async::OneshotSender<Result<json::Value>>;

// Reads the reply: the detection's validated snapshot, or how the detection ended
// (DETECTION_UNAVAILABLE, the platform's code of "detection_unavailable", ACTION_CANCELLED once
// `cancel` is true or loses its sender after the transcription was handed over,
// INVALID_PLATFORM_STREAM, INVALID_PLATFORM_RESPONSE, or the transcription's own error).
asio::awaitable<Result<ActionSnapshot>> read_transcription_with_detection(ActionRequest detection,
                                                                          http::Response response,
                                                                          TranscriptionSender transcription,
                                                                          async::WatchReceiver<bool> cancel);

// read_transcription_with_detection, then saves the snapshot as the detection's result of `owner`.
asio::awaitable<Result<ActionSnapshot>> transcription_with_detection(DataDirectory data_directory, codec::Uuid owner,
                                                                     ActionRequest detection, http::Response response,
                                                                     TranscriptionSender transcription,
                                                                     async::WatchReceiver<bool> cancel);

}  // namespace kestro::cloud_actions
