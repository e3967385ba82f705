/*
 * Splits one platform reply into a transcription, sent to a waiting receiver, and a detection
 * snapshot, returned to the caller. The media type picks the path: JSON holds a transcription
 * alone, while an event stream is read on after its first event. Each path sends to the receiver
 * once before it returns, so a later failure of the detection cannot hold the transcription back.
 * transcription_with_detection wraps the reading and saves the snapshot once it has succeeded.
 */
#include "src/cloud_actions/transcription.h"

#include <string>
#include <utility>

#include "base/async/race.h"
#include "src/account/platform_http.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/execution.h"

namespace kestro::cloud_actions {
namespace {

constexpr std::string_view kDetectionUnavailable = "DETECTION_UNAVAILABLE";

// The transcription carried by the stream's first event.
asio::awaitable<Result<json::Value>> first_transcript(PlatformEvents* events) {
  auto reading = events->next();
  auto read = co_await std::move(reading);
  if (!read.ok()) co_return Err(std::string(kInvalidPlatformStream));
  // A stream that closes before its first event counts as a lost connection, not as a malformed
  // stream.
  if (!*read) co_return Err(std::string(kNetworkUnavailable));
  if ((*read)->event != "transcript") co_return Err(std::string(kInvalidPlatformStream));
  auto value = json::parse((*read)->data);
  if (!value.ok()) co_return Err(std::string(kInvalidPlatformStream));
  co_return std::move(value).value();
}

}  // namespace

asio::awaitable<Result<ActionSnapshot>> read_transcription_with_detection(ActionRequest detection,
                                                                          http::Response response,
                                                                          TranscriptionSender transcription,
                                                                          async::WatchReceiver<bool> cancel) {
  const std::string_view type = media_type(response.header("content-type"));
  if (type == kJsonType) {
    auto reading = platform::read_json(std::move(response));
    Result<json::Value> value = co_await std::move(reading);
    (void)transcription.send(std::move(value));
    co_return Err(std::string(kDetectionUnavailable));
  }
  if (type != kEventStreamType) {
    (void)transcription.send(Err(std::string(kInvalidPlatformResponse)));
    co_return Err(std::string(kInvalidPlatformResponse));
  }

  // Lives in this coroutine's frame, because first_transcript and consume_events work on it
  // through a pointer while they are awaited.
  PlatformEvents events(std::move(response));
  auto first = first_transcript(&events);
  Result<json::Value> transcript = co_await std::move(first);
  std::optional<std::string> failed;
  // The code is copied out first, since the send below moves transcript away.
  if (!transcript.ok()) failed = transcript.error();
  (void)transcription.send(std::move(transcript));
  if (failed) co_return Err(std::move(*failed));

  // Cancellation is looked at from here on, so the transcription is delivered even if cancel was
  // true from the start.
  if (*cancel.borrow()) co_return Err(std::string(kActionCancelled));
  auto stop = cancel_requested(cancel);
  auto reading = events.next();
  auto raced = async::race(std::move(stop), std::move(reading));
  auto winner = co_await std::move(raced);
  if (winner.index() == 0) co_return Err(std::string(kActionCancelled));
  auto next = KESTRO_CO_TRY(std::move(std::get<1>(winner)));
  if (!next) co_return Err(std::string(kDetectionUnavailable));
  if (next->event == "detection_unavailable") {
    auto data = json::parse(next->data);
    if (data.ok() && data->is_object()) {
      auto code = data->find("code");
      // Only a string that passes is_platform_code is forwarded; a missing code, a number or data
      // that is no object gives DETECTION_UNAVAILABLE.
      if (code != data->end() && code->is_string() && is_platform_code(code->get_ref<const std::string&>())) {
        co_return Err(code->get<std::string>());
      }
    }
    co_return Err(std::string(kDetectionUnavailable));
  }
  // The event was taken to learn whether a detection follows at all. consume_events must see it
  // too, or the action's first event would be lost.
  events.put_back(std::move(*next));
  const ProgressSink dropped = [](const ActionProgress&) { return Status{}; };
  auto consuming = consume_events(&events, detection.id, cancel, dropped);
  auto consumed = co_await std::move(consuming);
  StreamEnd end = KESTRO_CO_TRY(std::move(consumed));
  switch (end.kind) {
    case StreamEnd::Kind::kCompleted: {
      auto snapshot = json::from_value<ActionSnapshot>(end.data);
      if (!snapshot.ok()) co_return Err(std::string(kInvalidPlatformStream));
      co_return validate(std::move(snapshot).value(), detection.id);
    }
    case StreamEnd::Kind::kCancelled:
      co_return Err(std::string(kActionCancelled));
    // The reason for a failed stream is dropped: failure and an early end both become
    // DETECTION_UNAVAILABLE.
    case StreamEnd::Kind::kFailed:
    case StreamEnd::Kind::kEnded:
      break;
  }
  co_return Err(std::string(kDetectionUnavailable));
}

asio::awaitable<Result<ActionSnapshot>> transcription_with_detection(DataDirectory data_directory, codec::Uuid owner,
                                                                     ActionRequest detection, http::Response response,
                                                                     TranscriptionSender transcription,
                                                                     async::WatchReceiver<bool> cancel) {
  // detection is copied into the reader because saving needs the request again.
  auto reading = read_transcription_with_detection(detection, std::move(response), std::move(transcription),
                                                   std::move(cancel));
  auto read = co_await std::move(reading);
  ActionSnapshot snapshot = KESTRO_CO_TRY(std::move(read));
  // If saving fails, that error is returned in place of the snapshot.
  KESTRO_CO_TRY(save_local_result(data_directory, owner, detection, snapshot));
  co_return std::move(snapshot);
}

}  // namespace kestro::cloud_actions
