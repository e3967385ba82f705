/*
 * Turns the WAV audio of a spoken turn into text for the speech engine, which receives the work as
 * a callback. A turn may first fetch a plan from the prefetcher and may hand a detection back to
 * it afterwards. A failure is classified first: one that comes from the network or a required
 * lease can hold the turn until the connection is back, a stop comes or a time limit passes, and
 * is then still returned as an error.
 */
#include "src/voice/session/transcription.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/async/race.h"
#include "base/async/time.h"
#include "src/voice/cloud/cloud.h"

namespace kestro::voice::transcription {
namespace {

// The count has to match the entries: with fewer entries the rest of the array would be empty
// strings, and an empty code would then be found as a language.
constexpr std::array<std::string_view, 98> kLanguages = {
    "af", "am", "ar", "as", "az", "ba", "be", "bg", "bn", "bo", "br", "bs", "ca", "cs", "cy", "da", "de", "el", "en",
    "es", "et", "eu", "fa", "fi", "fo", "fr", "gl", "gu", "ha", "he", "hi", "hr", "ht", "hu", "hy", "id", "is", "it",
    "ja", "jv", "ka", "kk", "km", "kn", "ko", "la", "lb", "ln", "lo", "lt", "lv", "mg", "mi", "mk", "ml", "mn", "mr",
    "ms", "mt", "my", "ne", "nl", "nn", "no", "oc", "pa", "pl", "ps", "pt", "ro", "ru", "sa", "sd", "si", "sk", "sl",
    "sn", "so", "sq", "sr", "su", "sv", "sw", "ta", "te", "tg", "th", "tk", "tl", "tr", "tt", "uk", "ur", "uz", "vi",
    "yi", "yo", "zh"};

// Until the flag reads `value`; false when its senders went first.
asio::awaitable<bool> flag_reads(async::WatchReceiver<bool>* flag, bool value) {
  auto waiting = flag->wait_for([value](bool current) { return current == value; });
  Status reached = co_await std::move(waiting);
  co_return reached.ok();
}

// The plan of a turn of the other party, when the session has a prefetcher.
asio::awaitable<std::optional<Plan>> plan_for(const CloudSession& context, Source source) {
  // Microphone turns are transcribed without a plan.
  if (!context.prefetcher || source != Source::system) co_return std::nullopt;
  auto planning = context.prefetcher->plan();
  co_return co_await std::move(planning);
}

// `voice::CloudSession` is a different type from this namespace's CloudSession and is looked up by
// session id. Without a store or a session found there is no connection to wait on, so the error
// returns at once.
asio::awaitable<Result<std::string>> report_failure(std::shared_ptr<const CloudSession> context, std::string code) {
  std::shared_ptr<voice::CloudSession> client;
  if (context->transcription.listen.cloud.voice.store) {
    auto finding = current_cloud(context->transcription.listen.cloud.voice.store, context->session_id);
    client = co_await std::move(finding);
  }
  const bool reconnecting = client && client->reconnecting_value();
  const bool stopping = *context->stop.borrow();
  Classified classified = classify_failure(code, stopping, reconnecting);
  if (!classified.wait_for_connection || !client) co_return Err(std::move(classified.code));
  auto waiting = await_connection(client, context->stop, classified.code);
  co_await std::move(waiting);
  co_return Err(std::move(classified.code));
}

}  // namespace

// The callback shares ownership of the context, and each turn it starts gets its own copy of that
// pointer, so a running turn does not depend on the callback still existing.
TranscribeTurn transcriber(std::shared_ptr<const CloudSession> context) {
  return [context](std::vector<std::uint8_t> wav, Source source) {
    return transcribe_turn(context, std::move(wav), source);
  };
}

asio::awaitable<Result<std::string>> transcribe_turn(std::shared_ptr<const CloudSession> context,
                                                     std::vector<std::uint8_t> wav, Source source) {
  auto planning = plan_for(*context, source);
  std::optional<Plan> plan = co_await std::move(planning);
  auto transcribing = transcribe(context->transcription, context->session_id, context->owner, std::move(wav),
                                 context->language, std::move(plan));
  Result<Transcription> transcribed = co_await std::move(transcribing);
  if (!transcribed.ok()) {
    auto reporting = report_failure(context, std::move(transcribed).error());
    co_return co_await std::move(reporting);
  }
  if (transcribed->detection && context->prefetcher) {
    auto queuing = context->prefetcher->transcribed(std::move(*transcribed->detection));
    co_await std::move(queuing);
  }
  co_return std::move(transcribed->text);
}

asio::awaitable<Status> run(std::shared_ptr<const CloudSession> context, std::uint32_t sample_rate,
                            AudioReceiver audio, std::filesystem::path model, TranscriptSender events,
                            std::shared_ptr<SpeechActivity> activity, async::WatchReceiver<bool> stop,
                            EngineSeams seams) {
  TranscribeTurn turn = transcriber(std::move(context));
  auto running = run_with(sample_rate, std::move(audio), std::move(model), std::move(turn), std::move(activity),
                          std::move(events), std::move(stop), std::move(seams));
  co_return co_await std::move(running);
}

// The match is exact: "en" is accepted, while "EN" and "en-US" give none.
std::optional<std::string> recognition_language(std::string_view code) {
  if (std::find(kLanguages.begin(), kLanguages.end(), code) == kLanguages.end()) return std::nullopt;
  return std::string(code);
}

// A provider timeout while reconnecting is treated as a network failure, so it waits and is
// returned under that code; otherwise it stays a timeout and does not wait. A network or lease
// failure during a stop becomes kFinishing with no wait.
Classified classify_failure(std::string_view code, bool stopping, bool reconnecting) {
  if (code == kProviderTimeout && reconnecting) code = kNetworkUnavailable;
  if (code == kNetworkUnavailable || code == kLeaseRequired) {
    if (stopping) return {false, std::string(kFinishing)};
    return {true, std::string(code)};
  }
  return {false, std::string(code)};
}

asio::awaitable<void> await_connection(std::shared_ptr<voice::CloudSession> client, async::WatchReceiver<bool> stop,
                                       std::string_view code) {
  async::WatchReceiver<std::uint64_t> generation = client->generation();
  async::WatchReceiver<bool> reconnecting = client->reconnecting();
  // A lease failure marks the session as reconnecting at once. A network failure does so only when
  // the session is reconnecting already; otherwise it wakes the probe and leaves `marked` false.
  const bool marked = code != kNetworkUnavailable || client->reconnecting_value();
  if (marked) {
    (void)client->set_reconnecting(true);
  } else {
    client->probe().notify_one();
  }
  // The result is dropped, so a restored connection, a stop and an expired kConnectionWait all
  // look the same to the caller.
  auto waiting = async::timeout(kConnectionWait, wait_for_connection(std::move(generation), std::move(reconnecting),
                                                                     std::move(stop), marked));
  (void)co_await std::move(waiting);
}

asio::awaitable<void> wait_for_connection(async::WatchReceiver<std::uint64_t> generation,
                                          async::WatchReceiver<bool> reconnecting, async::WatchReceiver<bool> stop,
                                          bool marked) {
  // Unmarked, the reconnecting flag may still be clear, and waiting for it to clear could end at
  // once. So this first waits for a new generation, for the flag to be set, or for a stop; once
  // the flag is set, the wait below for its clearing follows.
  if (!marked) {
    auto advancing = generation.changed();
    auto marking = flag_reads(&reconnecting, true);
    auto stopping = flag_reads(&stop, true);
    auto raced = co_await async::race_fair(std::move(advancing), std::move(marking), std::move(stopping));
    // A new generation, or a stop (or its senders gone): the wait is over.
    if (raced.index() == 0 && std::get<0>(raced).ok()) co_return;
    if (raced.index() == 2) co_return;
  }
  auto stopping = flag_reads(&stop, true);
  auto cleared = flag_reads(&reconnecting, false);
  (void)co_await async::race_fair(std::move(stopping), std::move(cleared));
}

}  // namespace kestro::voice::transcription
