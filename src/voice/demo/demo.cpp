/*
 * Prepares demo scenarios on the platform, keeps them in the demo store and plays a scenario's
 * question into a listen session. voice_demo_prepare puts a fresh entry in the store's one slot,
 * runs the platform work while watching for cancellation, and stores the result only if the slot
 * is still its own. scenario and voice_demo_play later read that slot under the same lock.
 * Platform work holds the account's gate throughout, and playing runs its checks on the voice
 * store's sequence before the turn is sent to the intake.
 */
#include "src/voice/demo/demo.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/async/race.h"
#include "base/async/rwlock.h"
#include "base/async/task.h"
#include "base/async/time.h"
#include "base/async/watch.h"
#include "base/codec/base64.h"
#include "src/account/errors.h"
#include "src/account/platform_http.h"
#include "src/account/platform_store.h"
#include "src/cloud_actions/cloud_action_store.h"
#include "src/cloud_actions/errors.h"
#include "src/voice/session/answer_port.h"
#include "src/voice/cloud/cloud.h"
#include "src/voice/session/voice_store.h"

namespace kestro::voice {
namespace {

// ---- the preparation

// Ends when the preparation is cancelled: its signal changes or its sender is dropped.
asio::awaitable<void> cancelled(async::WatchReceiver<bool> cancel) {
  // The new value is not looked at: the channel starts at false, so a change can only be the
  // cancel signal.
  auto changing = cancel.changed();
  (void)co_await std::move(changing);
}

// Every scenario's recording, in list order; the first bad one ends the check.
Status check_recordings(const PreparedDemo& demo) {
  // Decodes each recording completely and throws the samples away, so bad audio fails the
  // preparation before anything is stored.
  for (const Scenario& scenario : demo.scenarios) {
    Result<std::string> bytes = codec::base64_decode(scenario.audio_base64);
    if (!bytes) return Err(std::string(kInvalidDemoAudio));
    KESTRO_TRY(decode_pcm(*bytes));
  }
  return {};
}

// One preparation request: the reply read as a PreparedDemo.
asio::awaitable<Result<PreparedDemo>> ask_prepared(platform::PlatformTransport transport, json::Value body) {
  // Errors from sending and reading pass through unchanged, which is how kDemoPreparing reaches
  // the loop in run_preparation. Only a reply that does not parse is given the invalid-response
  // code.
  std::optional<json::Value> payload(std::move(body));
  auto sending = platform::send(std::move(transport), "POST", std::string(kDemoPreparePath), std::move(payload));
  auto sent_result = co_await std::move(sending);
  auto sent = KESTRO_CO_TRY(std::move(sent_result));
  auto reading = platform::read_body(std::move(sent));
  auto read_result = co_await std::move(reading);
  auto read = KESTRO_CO_TRY(std::move(read_result));
  Result<PreparedDemo> prepared = json::from_text<PreparedDemo>(read);
  if (!prepared) co_return Err(std::string(platform::kInvalidPlatformResponse));
  co_return prepared;
}

// The account's work side of the gate, held for as long as the transport is used, and a transport
// of `owner`.
struct OwnerWork {
  // Declared before the transport so that it is destroyed after it: the gate is still held while
  // the transport goes away.
  async::RwReadGuard<> work;
  platform::PlatformTransport transport;
};

asio::awaitable<Result<OwnerWork>> owner_work(std::function<std::shared_ptr<platform::PlatformStore>()> platform,
                                              codec::Uuid owner) {
  std::shared_ptr<platform::PlatformStore> store = platform ? platform() : nullptr;
  if (!store) co_return Err(std::string(platform::kPlatformNotConfigured));
  // The gate is entered before the transport is made, so a sign-out that waits for the gate cannot
  // fall between the two. If making the transport fails, the guard is released on return.
  auto holding = store->gate().work();
  async::RwReadGuard<> work = co_await std::move(holding);
  auto making = owner_transport(store, owner);
  auto made_result = co_await std::move(making);
  auto made = KESTRO_CO_TRY(std::move(made_result));
  co_return OwnerWork{std::move(work), std::move(made)};
}

// Compares the account's current generation with the one the transport was made under: made at 3
// and now at 4 means signed out. A transport without a counter never reports a sign-out.
bool signed_out_since(const platform::PlatformTransport& transport) {
  return transport.session_generation && transport.session_generation->load() != transport.generation;
}

// The preparation's platform work, under the account's work side of the gate.
asio::awaitable<Result<PreparedDemo>> run_preparation(ListenContext context, codec::Uuid owner, std::string project_id,
                                                      codec::Uuid id) {
  auto entering = owner_work(context.cloud.platform, owner);
  Result<OwnerWork> entered_result = co_await std::move(entering);
  auto entered = KESTRO_CO_TRY(std::move(entered_result));
  const platform::PlatformTransport& transport = entered.transport;

  // The context is built once, before the first request, so repeated requests send the same text.
  if (!context.answers) co_return Err(std::string(kAnswerContextFailed));
  auto building = context.answers->demo_answer_context(std::move(project_id));
  Result<std::string> answer_context_result = co_await std::move(building);
  auto answer_context = KESTRO_CO_TRY(std::move(answer_context_result));
  const json::Value body{{"id", id.to_string()}, {"context", answer_context}};

  // There is no limit on attempts. The loop ends with a result, an error other than
  // kDemoPreparing, a sign-out, or the whole coroutine being abandoned by voice_demo_prepare. The
  // id stays the same, so each repeat asks for the same preparation.
  while (true) {
    auto asking = ask_prepared(transport, body);
    Result<PreparedDemo> prepared = co_await std::move(asking);
    if (!prepared && prepared.error() == kDemoPreparing) {
      auto waiting = async::sleep(kDemoPrepareRepeat);
      co_await std::move(waiting);
      // A sign-out has begun: it waits for this work to let the gate go.
      if (signed_out_since(transport)) co_return Err(std::string(platform::kAuthRequired));
      continue;
    }
    // Any other error leaves here, and a reply whose recordings fail the check is not returned
    // either.
    PreparedDemo ready = KESTRO_CO_TRY(std::move(prepared));
    KESTRO_CO_TRY(check_recordings(ready));
    co_return ready;
  }
}

}  // namespace

// Looks up one scenario of the finished preparation. Another owner, another project, an unfinished
// preparation and an unknown id all give the same unavailable code. The scenario is returned as a
// copy, so it stays valid after the lock is released.
Result<Scenario> scenario(DemoStore* store, const codec::Uuid& owner, std::string_view project_id,
                          std::string_view scenario_id) {
  if (store == nullptr) return Err(std::string(kDemoNotReady));
  DemoStore::Held held = KESTRO_TRY(store->lock());
  const std::optional<Preparation>& preparation = *held;
  if (preparation && preparation->owner == owner && preparation->project_id == project_id && preparation->prepared) {
    const std::vector<Scenario>& scenarios = preparation->prepared->scenarios;
    auto found = std::find_if(scenarios.begin(), scenarios.end(),
                              [&](const Scenario& candidate) { return candidate.id == scenario_id; });
    if (found != scenarios.end()) return *found;
  }
  return Err(std::string(kDemoScenarioUnavailable));
}

asio::awaitable<Result<json::Value>> voice_demo_catalog(ListenContext context, codec::Uuid owner) {
  // The entered work lives to the end of the coroutine, so the gate is held until the catalog
  // reply has been read.
  auto entering = owner_work(context.cloud.platform, owner);
  Result<OwnerWork> entered_result = co_await std::move(entering);
  auto entered = KESTRO_CO_TRY(std::move(entered_result));
  auto asking = platform::json_request(entered.transport, "GET", std::string(kDemoCatalogPath), std::nullopt);
  auto asked = co_await std::move(asking);
  co_return asked;
}

// Starts a preparation that replaces any earlier one and waits for its result. The slot is locked
// twice, briefly at the start and at the end, and stays unlocked during the platform work so that
// voice_demo_cancel or a newer preparation can get in.
asio::awaitable<Result<PreparedDemo>> voice_demo_prepare(ListenContext context, codec::Uuid owner,
                                                         std::string project_id) {
  if (!context.demo) co_return Err(std::string(kDemoNotReady));
  const codec::Uuid id = codec::Uuid::v4();
  auto channel = async::watch(false);
  async::WatchReceiver<bool> cancel = std::move(channel.second);
  {
    DemoStore::Held held = KESTRO_CO_TRY(context.demo->lock());
    std::optional<Preparation>& slot = *held;
    // The earlier preparation is cancelled before its entry is overwritten. The new entry holds
    // the sending end of the channel, so whoever has the slot can cancel this run; the prepared
    // part stays empty until the work is done.
    cancel_preparation(slot);
    slot = Preparation{project_id, std::nullopt, std::move(channel.first), id, owner};
  }

  auto abandoning = cancelled(std::move(cancel));
  auto running = run_preparation(context, owner, std::move(project_id), id);
  auto raced = co_await async::race(std::move(abandoning), std::move(running));
  // Index 0 is the cancel side, so the platform work has given no result to read.
  if (raced.index() == 0) co_return Err(std::string(cloud_actions::kActionCancelled));
  Result<PreparedDemo> prepared = std::move(std::get<1>(raced));
  PreparedDemo ready = KESTRO_CO_TRY(std::move(prepared));

  DemoStore::Held held = KESTRO_CO_TRY(context.demo->lock());
  std::optional<Preparation>& slot = *held;
  // The slot may have changed hands after the race ended. For example, a second call may have put
  // its own id there; storing this result would then attach it to the wrong preparation.
  if (!slot || slot->id != id) co_return Err(std::string(cloud_actions::kActionCancelled));
  slot->prepared = ready;
  co_return ready;
}

namespace {

// What voice_demo_play hands the intake: the scripted turn and the session's way to its intake.
using DemoPlay = ListenSessions::DemoQuestion;

// The checks of voice_demo_play and the mark that the question was sent, as one job (the demo
// store is looked at from it). None: the question was sent already.
Result<std::optional<DemoPlay>> demo_play_on_sequence(const ListenContext& context, const std::string& session_id) {
  // Builds the turn for the scenario id the session asks for. It borrows the context by reference,
  // so it must not be kept beyond this call. A missing store, an unfinished preparation and an
  // unknown scenario all count as not ready.
  auto prepare = [&context](const std::string& wanted) -> Result<TranscriptEvent::Turn> {
    if (!context.demo) return Err(std::string(kDemoNotReady));
    DemoStore::Held held = KESTRO_TRY(context.demo->lock());
    const std::optional<Preparation>& preparation = *held;
    if (!preparation || !preparation->prepared) return Err(std::string(kDemoNotReady));
    const std::vector<Scenario>& scenarios = preparation->prepared->scenarios;
    auto found = std::find_if(scenarios.begin(), scenarios.end(),
                              [&](const Scenario& candidate) { return candidate.id == wanted; });
    if (found == scenarios.end()) return Err(std::string(kDemoNotReady));
    Result<std::string> bytes = codec::base64_decode(found->audio_base64);
    if (!bytes) return Err(std::string(kInvalidDemoAudio));
    const WavHeader header = KESTRO_TRY(read_wav_header(*bytes));
    // The text comes from the script, not from recognising the audio. The recording's header gives
    // the end time, and the turn is marked as system sound, as if the other side had spoken.
    TranscriptEvent::Turn turn;
    turn.text = found->question;
    turn.end_ms = demo_duration_ms(header);
    turn.source = Source::system;
    return turn;
  };
  return context.store().sessions().send_demo_question(session_id, prepare);
}

// The job owns the context and the session id, because it runs later on the sequence, after the
// caller's own copies have been moved from.
auto demo_play_job(ListenContext context, std::string session_id) {
  return [context = std::move(context), session_id = std::move(session_id)] {
    return demo_play_on_sequence(context, session_id);
  };
}

}  // namespace

asio::awaitable<Status> voice_demo_play(ListenContext context, std::string session_id) {
  // Taken before the context is moved into the job; afterwards the context could no longer be
  // asked for its store.
  async::Sequence& sequence = context.store().sequence();
  auto checking = sequence.run(demo_play_job(std::move(context), std::move(session_id)));
  Result<std::optional<DemoPlay>> checked = co_await std::move(checking);
  std::optional<DemoPlay> play = KESTRO_CO_TRY(std::move(checked));
  // The question was sent before, so a repeated call succeeds without sending a second turn.
  if (!play) co_return Status{};
  // Sent outside the sequence job, so waiting for the intake does not hold up other jobs there.
  auto sending = play->sender.send(TranscriptEvent{std::move(play->turn)});
  Status sent = co_await std::move(sending);
  // Whatever made the send fail, the caller gets the code for a demo that is not active.
  if (!sent) co_return Err(std::string(kDemoNotActive));
  co_return Status{};
}

// Acts on whatever the slot holds, without checking owner or project. A voice_demo_prepare still
// waiting sees the signal through its channel and ends with the cancelled code.
Status voice_demo_cancel(const ListenContext& context) {
  if (!context.demo) return Err(std::string(kDemoNotReady));
  DemoStore::Held held = KESTRO_TRY(context.demo->lock());
  cancel_preparation(*held);
  return {};
}

}  // namespace kestro::voice
