/*
 * Gets the text of one recorded turn from the platform and, when given a plan, has questions
 * detected in the same request. transcribe chooses the way: the detecting request first, then a
 * plain one if the body was refused, which in turn is repeated without the language if refused
 * again. Flags shared through the context remember refused parts so that later turns leave them
 * out. A detecting request runs as a separate task with two one-shot channels: the transcript
 * comes back through the first, while the second travels on inside the Prefetch, so the text need
 * not wait for the detection.
 */
#include "src/voice/session/cloud_transcription.h"

#include <utility>

#include "base/async/task_scope.h"
#include "base/codec/base64.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/account/platform_store.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/transcription.h"
#include "src/voice/cloud/action_pacing.h"

namespace kestro::voice {
namespace {

using cloud_actions::ActionSnapshot;
using DetectionOutcomeSender = async::OneshotSender<Result<ActionSnapshot>>;

// Absent parts are left out rather than sent as null, so a retry without a part is a truly
// different body: with neither part it is just {"audio": ...}.
json::Value transcription_body(std::string audio, const json::Value* detection, const std::optional<std::string>& language) {
  json::Value body{{"audio", std::move(audio)}};
  if (detection) body["detection"] = *detection;
  if (language) body["language"] = *language;
  return body;
}

asio::awaitable<Result<std::string>> read_transcription_reply(CloudContext context, std::string path, json::Value body,
                                                codec::Uuid owner) {
  auto exchanging = exchange_fenced(std::move(context), std::move(path), std::move(body), owner, false);
  auto exchanged = co_await std::move(exchanging);
  std::string reply = KESTRO_CO_TRY(std::move(exchanged));
  auto value = json::parse(reply);
  // A reply that is not JSON and one of the wrong shape end in the same error code; the parser's
  // own message is not passed on.
  if (!value.ok()) co_return Err(std::string(platform::kInvalidPlatformResponse));
  auto transcript = KESTRO_CO_TRY(read_transcript(*value));
  co_return std::move(transcript.text);
}

// The account gate's work side while the request goes out, released once the headers are in.
asio::awaitable<Result<http::Response>> fenced_detecting_transcription(std::shared_ptr<platform::PlatformStore> store,
                                                         std::string path, json::Value body, codec::Uuid owner) {
  auto fencing = fence(store, false);
  // The hold is never read; what matters is its lifetime. It has to stay a named local until the
  // send has finished, since a discarded temporary would release the gate before the request goes
  // out.
  auto hold = co_await std::move(fencing);
  auto sending =
      within_transcription_timeout(kTranscriptionLimit, post_as_owner(store, std::move(path), std::move(body), owner));
  auto sent = co_await std::move(sending);
  co_return sent;
}

// A missing lookup and a failed one both become nullopt, so trouble with the folder does not stop
// the transcription.
cloud_actions::DataDirectory transcription_data_directory(const ListenContext& context) {
  if (!context.data_directory) return std::nullopt;
  auto folder = context.data_directory();
  if (!folder.ok()) return std::nullopt;
  return *folder;
}

// The request of a detecting transcription, run as a task of its own.
asio::awaitable<void> run_detecting_transcription(TranscriptionContext context, cloud_actions::ActionRequest detection,
                                        async::WatchReceiver<bool> stop, codec::Uuid owner, std::string session_id,
                                        json::Value body, std::string path,
                                        cloud_actions::TranscriptionSender transcript, DetectionOutcomeSender detected) {
  // Refers into the context parameter, which the coroutine's frame owns, so it stays valid across
  // the awaits below.
  const CloudContext& cloud = context.listen.cloud;
  std::shared_ptr<platform::PlatformStore> store = cloud.platform ? cloud.platform() : nullptr;
  if (!store) {
    (void)transcript.send(Err(std::string(platform::kPlatformNotConfigured)));
    // The early exits report through the transcript channel only. The detection sender is simply
    // dropped: transcribe_detecting returns that error before it builds a Prefetch, so nobody
    // waits for an outcome.
    co_return;
  }
  auto sending = fenced_detecting_transcription(store, std::move(path), std::move(body), owner);
  Result<http::Response> reply = co_await std::move(sending);
  if (!reply.ok()) {
    (void)transcript.send(Err(std::move(reply).error()));
    co_return;
  }
  // Reading gets a limit of its own, starting once the headers are in, so the time spent sending
  // is not taken from the detection.
  auto reading = within_transcription_timeout(
      kDetectionReadLimit,
      cloud_actions::transcription_with_detection(transcription_data_directory(context.listen), owner, std::move(detection),
                                                  std::move(reply).value(), std::move(transcript), std::move(stop)));
  Result<ActionSnapshot> outcome = co_await std::move(reading);
  if (cloud.voice.store) {
    // Looked up by id again because the session may have ended while the reply was being read;
    // then there is no window to count in.
    auto finding = current_cloud(cloud.voice.store, session_id);
    std::shared_ptr<CloudSession> session = co_await std::move(finding);
    if (session) {
      // Counted for a failed outcome as well as a good one, and before the outcome is sent, so
      // whoever receives it finds the action already in the window.
      auto recording = completed_turn(session, false, cloud.voice.clock);
      co_await std::move(recording);
    }
  }
  (void)detected.send(std::move(outcome));
}

}  // namespace

Result<Transcript> read_transcript(const json::Value& value) {
  auto transcript = json::from_value<Transcript>(value);
  if (!transcript.ok()) return Err(std::string(platform::kInvalidPlatformResponse));
  return transcript;
}

std::string transcribe_path(std::string_view session_id) {
  return std::string(kSessionsPath) + "/" + std::string(session_id) + "/transcribe";
}

asio::awaitable<Result<Transcription>> transcribe(TranscriptionContext context, std::string session_id,
                                                  codec::Uuid owner, std::vector<std::uint8_t> wav,
                                                  std::optional<std::string> language,
                                                  std::optional<Plan> plan) {
  std::string audio =
      codec::base64_encode(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
  // Dropped before the paths split, so the detecting request goes without it too. Relaxed order is
  // enough, as the flag publishes no other data.
  if (context.rejected->language.load(std::memory_order_relaxed)) language.reset();
  if (plan && !context.rejected->detection.load(std::memory_order_relaxed)) {
    // The id, audio and language are copied here because the fallback below may need them again;
    // the plan is not, so it can be moved.
    auto detecting = transcribe_detecting(context, session_id, owner, audio, language, std::move(*plan));
    Result<Transcription> detected = co_await std::move(detecting);
    // Only a refused body is worth another attempt in a different shape. Other errors, a timeout
    // for one, are returned as they are.
    if (detected.ok() || detected.error() != cloud_actions::kInvalidBody) co_return detected;
    // With a language set, one turn can thus take up to three requests: detecting, plain with the
    // language, plain without it.
    auto falling_back = transcribe_plain(context, std::move(session_id), owner, std::move(audio), std::move(language));
    Result<std::string> plain_result = co_await std::move(falling_back);
    auto plain = KESTRO_CO_TRY(std::move(plain_result));
    // Reached only when the plain request succeeded. If that fails too, the flag stays down and
    // the next turn with a plan tries detection again; once it is up, later turns go straight to
    // the plain request below.
    context.rejected->detection.store(true, std::memory_order_relaxed);
    co_return Transcription{std::move(plain), std::nullopt};
  }
  auto transcribing = transcribe_plain(context, std::move(session_id), owner, std::move(audio), std::move(language));
  Result<std::string> plain_result = co_await std::move(transcribing);
  auto plain = KESTRO_CO_TRY(std::move(plain_result));
  co_return Transcription{std::move(plain), std::nullopt};
}

asio::awaitable<Result<std::string>> transcribe_plain(TranscriptionContext context, std::string session_id,
                                                      codec::Uuid owner, std::string audio,
                                                      std::optional<std::string> language) {
  auto first = transcribe_once(context, session_id, owner, audio, language);
  Result<std::string> once = co_await std::move(first);
  // Without a language the second body would equal the first, so the refusal is final.
  if (once.ok() || once.error() != cloud_actions::kInvalidBody || !language) co_return once;
  auto second = transcribe_once(context, std::move(session_id), owner, std::move(audio), std::nullopt);
  Result<std::string> again = co_await std::move(second);
  // Set only after the same audio went through without the language; if both attempts fail, the
  // next turn still sends it.
  if (again.ok()) context.rejected->language.store(true, std::memory_order_relaxed);
  co_return again;
}

asio::awaitable<Result<std::string>> transcribe_once(TranscriptionContext context, std::string session_id,
                                                     codec::Uuid owner, std::string audio,
                                                     std::optional<std::string> language) {
  json::Value body = transcription_body(std::move(audio), nullptr, language);
  // The limit covers the whole exchange including the reply's body, and each attempt starts a new
  // one.
  auto asking = within_transcription_timeout(
      kTranscriptionLimit, read_transcription_reply(context.listen.cloud, transcribe_path(session_id), std::move(body), owner));
  auto asked = co_await std::move(asking);
  co_return asked;
}

asio::awaitable<Result<Transcription>> transcribe_detecting(TranscriptionContext context, std::string session_id,
                                                            codec::Uuid owner, std::string audio,
                                                            std::optional<std::string> language, Plan plan) {
  std::shared_ptr<CloudSession> session;
  if (context.listen.cloud.voice.store) {
    auto finding = current_cloud(context.listen.cloud.voice.store, session_id);
    session = co_await std::move(finding);
  }
  // This code is not the refused-body one, so transcribe returns it without falling back to a
  // plain request.
  if (!session) co_return Err(std::string(kActionCancelled));
  const json::Value detection = plan.body();
  json::Value body = transcription_body(std::move(audio), &detection, language);
  std::string path = transcribe_path(session_id);
  auto transcript_channel = async::oneshot<Result<json::Value>>();
  auto detection_channel = async::oneshot<Result<ActionSnapshot>>();
  {
    // The request is copied out of the plan, which is still needed whole for the Prefetch below.
    // The stop signal is that of the platform session just found.
    auto request = run_detecting_transcription(context, plan.request, session->stop(), owner, session_id, std::move(body),
                                     std::move(path), std::move(transcript_channel.first),
                                     std::move(detection_channel.first));
    // With a scope that is closing, the task is dropped unstarted and its senders with it: the
    // wait below then ends as a request that delivered nothing.
    context.listen.tasks->spawn_unless_closing(std::move(request));
  }

  // Giving up here does not cancel the task: it runs on in the scope under its own limits and stop
  // signal, and its late transcript finds no receiver.
  auto waiting = async::timeout(kTranscriptionLimit, transcript_channel.second.recv());
  Result<Result<json::Value>> received = co_await std::move(waiting);
  // Two results are nested: the outer one says whether anything arrived, the inner one is what the
  // task sent. An outer error other than the timeout means the sender went away without sending.
  if (!received.ok()) {
    if (received.error() == async::errors::kTimedOut) co_return Err(std::string(kProviderTimeout));
    co_return Err(std::string(platform::kNetworkUnavailable));
  }
  // The task's own error passes through unchanged; transcribe depends on this to recognise a
  // refused body and fall back.
  json::Value value = KESTRO_CO_TRY(std::move(received).value());
  auto transcript = KESTRO_CO_TRY(read_transcript(value));
  std::string text = std::move(transcript.text);
  // The text is copied because it is moved into the return value next. The detection may still be
  // running, and its receiver now belongs to the Prefetch.
  Prefetch sent(std::move(plan), text, std::move(detection_channel.second));
  co_return Transcription{std::move(text), std::optional<Prefetch>(std::move(sent))};
}

}  // namespace kestro::voice
