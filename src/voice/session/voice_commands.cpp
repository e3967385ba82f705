/*
 * Turns the listen and demo operations into commands for the router, each bound to its own copy of
 * the context. Start, stop and finish yield a status or an error, which one adapter turns into the
 * JSON reply; the demo commands pass straight through to their own functions. Finishing an answer
 * takes what must be shut down out of the store in a single sequence job, then stops audio and
 * calls the cloud outside that job. Since other jobs can run during those waits, it copies the
 * status from the store again before publishing it.
 */
#include "src/voice/session/voice_commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/codec/uuid.h"
#include "src/voice/cloud/cloud.h"
#include "src/voice/demo/demo.h"
#include "src/voice/session/stop.h"
#include "src/voice/session/voice_status.h"

namespace kestro::voice {
namespace {

// Hands the start to while_starting, which decides whether a result comes back at all. A result,
// status or error, is returned as it is; no result is answered with an idle status rather than an
// error.
asio::awaitable<Result<VoiceStatus>> start_command(ListenContext context, std::shared_ptr<ListenStartHost> host,
                                                 std::string project_id,
                                                 std::vector<ai::SessionHistoryTurn> history,
                                                 std::optional<codec::Uuid> owner,
                                                 std::optional<std::string> demo_scenario_id) {
  std::shared_ptr<VoiceStore> store = context.cloud.voice.store;
  auto starting = start_voice(context, std::move(host), std::move(project_id), std::move(history), owner,
                              std::move(demo_scenario_id));
  auto raced = store->while_starting(std::move(starting));
  std::optional<Result<VoiceStatus>> started = co_await std::move(raced);
  if (started.has_value()) co_return std::move(*started);
  co_return refresh_configuration(VoiceStatus::idle(), context.cloud.voice);
}

// An error of `body` leaves here unchanged, before any JSON is built. The clock is read only once
// the body is done, so the listen limit in the reply is expressed at reply time.
asio::awaitable<Result<json::Value>> as_reply(ListenContext context, asio::awaitable<Result<VoiceStatus>> body) {
  Result<VoiceStatus> status_result = co_await std::move(body);
  auto status = KESTRO_CO_TRY(std::move(status_result));
  co_return to_json(status, context.clock());
}

// What finishing the current answer takes out of the store in its first job.
using Finishing = ListenSessions::Finishing;

// The first steps of finish_current_answer, as one job: while answering, the session finishes
// (its capture taken out, the status inactive); otherwise the session is taken and the status idle.
auto finishing_job(std::shared_ptr<VoiceStore> store, VoiceStatus idle) {
  // The job holds its own reference to the store and its own idle status, so it depends on nothing
  // in the caller's frame while it waits in the sequence.
  return [store = std::move(store), idle = std::move(idle)] { return store->sessions().finish_answer(idle); };
}

}  // namespace

asio::awaitable<VoiceStatus> voice_status(ListenContext context) {
  auto reading = context.store().status();
  VoiceStatus status = co_await std::move(reading);
  co_return refresh_configuration(std::move(status), context.cloud.voice);
}

asio::awaitable<Result<VoiceStatus>> finish_current_answer(ListenContext context) {
  std::shared_ptr<VoiceStore> store = context.cloud.voice.store;
  store->announce_stop();
  // Built before the job is queued, because refresh_configuration may load the platform
  // configuration and that work stays out of the store's sequence.
  const VoiceStatus idle = refresh_configuration(VoiceStatus::idle(), context.cloud.voice);

  auto taking = store->sequence().run(finishing_job(store, idle));
  Result<Finishing> took = co_await std::move(taking);
  // A job that did not run counts as nothing taken: the default Finishing has no session to end,
  // and the current status is still published and returned.
  Finishing finishing = took.ok() ? std::move(took).value() : Finishing{};
  auto stopping = stop_capture(std::move(finishing.stream));
  co_await std::move(stopping);

  auto copying = store->status();
  Status emitted = emit_status(context.cloud.voice, co_await std::move(copying));
  KESTRO_CO_TRY(std::move(emitted));

  if (finishing.taken.has_value()) {
    VoiceSession& taken = *finishing.taken;
    // The stop signal goes out before the audio is stopped and the cloud end is spawned, while
    // `taken` is still whole; end_cloud receives the session by move as the last step.
    if (!taken.stop.is_closed()) taken.stop.send_replace(true);
    auto stopping_audio = stop_capture(std::move(taken.audio));
    co_await std::move(stopping_audio);
    // Refused only while the app exits: the session's marker ends it in the cloud at the next start.
    context.tasks->spawn_unless_closing(end_cloud(context, std::move(taken)));
  }
  // The pause is awaited, unlike the cloud end above, so its failure becomes the command's reply.
  if (finishing.cloud) {
    auto pausing = finishing.cloud->control(context.cloud, "pause");
    Status paused = co_await std::move(pausing);
    KESTRO_CO_TRY(std::move(paused));
  }

  // Copied again because the status may have moved on during the steps above; the same copy is
  // emitted and returned, so event and reply agree.
  auto copying_again = store->status();
  VoiceStatus reply = co_await std::move(copying_again);
  KESTRO_CO_TRY(emit_status(context.cloud.voice, reply));
  co_return reply;
}

std::vector<app::Command> commands(ListenContext context, std::shared_ptr<ListenStartHost> host) {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  // The parameters follow the order of the arguments declared for voice_start below: project,
  // history, owner, scenario. Change both together.
  auto start = [context, host](Text project_id, std::vector<ai::SessionHistoryTurn> history,
                               std::optional<Uuid> owner, std::optional<Text> demo_scenario_id) {
    return as_reply(context, start_command(context, host, std::move(project_id), std::move(history), owner,
                                      std::move(demo_scenario_id)));
  };
  auto stop = [context] { return as_reply(context, voice::voice_stop(context)); };
  // Written out instead of using as_reply, since voice_status yields a plain status and has no
  // error to pass on. This lambda is itself a coroutine and reads `context` through its closure,
  // which must outlive the run.
  auto status = [context]() -> asio::awaitable<Result<json::Value>> {
    auto reading = voice_status(context);
    VoiceStatus status = co_await std::move(reading);
    co_return to_json(status, context.clock());
  };
  auto finish = [context] { return as_reply(context, finish_current_answer(context)); };
  auto demo_cancel = [context] { return voice_demo_cancel(context); };
  auto demo_catalog = [context](Uuid owner) { return voice_demo_catalog(context, owner); };
  auto demo_play = [context](Text session_id) { return voice_demo_play(context, std::move(session_id)); };
  auto demo_prepare = [context](Uuid owner, Text project_id) {
    return voice_demo_prepare(context, owner, std::move(project_id));
  };
  // The quoted argument names are the keys callers send, so renaming one changes the interface
  // even if the C++ parameter keeps its name.
  return {
      main_thread("voice_demo_cancel", demo_cancel),
      task("voice_demo_catalog", demo_catalog, arg<Uuid>("owner")),
      task("voice_demo_play", demo_play, arg<Text>("sessionId")),
      task("voice_demo_prepare", demo_prepare, arg<Uuid>("owner"), arg<Text>("projectId")),
      task("voice_finish_current_answer", finish),
      task("voice_start", start, arg<Text>("projectId"), arg<std::vector<ai::SessionHistoryTurn>>("sessionHistory"),
           optional<Uuid>("owner"), optional<Text>("demoScenarioId")),
      task("voice_status", status),
      task("voice_stop", stop),
  };
}

}  // namespace kestro::voice
