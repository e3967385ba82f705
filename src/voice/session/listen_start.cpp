#include "src/voice/session/listen_start.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/async/oneshot.h"
#include "base/async/race.h"
#include "base/async/task.h"
#include "base/async/time.h"
#include "src/ai_contract/session_history.h"
#include "src/voice/session/admission.h"
#include "src/voice/session/answer_session.h"
#include "src/voice/audio/speech_activity.h"
#include "src/voice/session/stop.h"
#include "src/voice/session/telemetry.h"
#include "src/voice/session/transcript_intake.h"
#include "src/voice/session/voice_status.h"

namespace kestro::voice {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kSilentTapAfterNs =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(kSilentTapAfter).count());

VoiceStatus connecting_status(const std::string& session_id, const std::optional<std::string>& demo) {
  VoiceStatus status = VoiceStatus::idle();
  status.active = true;
  status.ai_configured = true;
  status.cloud_configured = true;
  status.transcription_configured = true;
  status.phase = std::string(kPhaseConnecting);
  status.session_id = session_id;
  status.demo_scenario_id = demo;
  return status;
}

// What the installation job of a start answers.
struct Installation {
  // Installed, and the "connecting" status published.
  bool installed = false;
  // Not installed: the reply (the running session's status), or the failure.
  Result<VoiceStatus> reply = VoiceStatus::idle();
};

// What the installation needs besides the store: read before its job, so that the job waits for
// nothing.
struct StartPlan {
  explicit StartPlan(ListenContext context_in) : context(std::move(context_in)) {}

  ListenContext context;
  std::string session_id;
  codec::Uuid owner;
  std::optional<std::string> demo_scenario_id;
  // The stops announced when the start began: a later one leaves the start without a session.
  std::uint64_t stops_seen = 0;
  Result<std::string> mode = std::string();
  VoiceSession session;
};

// The installation, as one job: nothing while a session runs (its status is the reply, and the
// start-up timing begun for this start is dropped); else the mode's and the recognition language's
// errors answered, the session telemetry started, the session installed with the "connecting"
// status and that status published. A refused publication takes the session out again, leaving
// the status idle.
Installation install_on_sequence(StartPlan& plan, Result<std::optional<std::string>>& language) {
  VoiceStore& store = plan.context.store();
  Installation out;
  const ListenContext& context = plan.context;
  ListenSessions& sessions = store.sessions();
  if (sessions.installed_id() || store.stops_announced() != plan.stops_seen) {
    if (context.startup) context.startup->end(plan.session_id);
    out.reply = sessions.status();
    return out;
  }
  if (!plan.mode.ok()) {
    out.reply = Err(plan.mode.error());
    return out;
  }
  if (!language.ok()) {
    out.reply = Err(language.error());
    return out;
  }
  const bool demo = plan.demo_scenario_id.has_value();
  if (context.cloud.voice.telemetry) context.cloud.voice.telemetry->start(plan.session_id, plan.owner, *plan.mode, demo);
  VoiceStatus connecting = connecting_status(plan.session_id, plan.demo_scenario_id);
  (void)sessions.install(std::move(plan.session), connecting);
  Status emitted = emit_status(context.cloud.voice, connecting);
  if (!emitted.ok()) {
    // Left installed, every later start would answer with this stale "connecting" status and
    // no stop reason would ever reach the front end: the session goes and the status is idle.
    sessions.withdraw(plan.session_id);
    if (context.startup) context.startup->end(plan.session_id);
    out.reply = Err(std::move(emitted).error());
    return out;
  }
  out.installed = true;
  return out;
}

auto install_job(StartPlan plan, Result<std::optional<std::string>> language) {
  return [plan = std::move(plan), language = std::move(language)]() mutable {
    return install_on_sequence(plan, language);
  };
}

// Whether `session_id` is still the installed session, as a job.
auto installed_job(std::shared_ptr<VoiceStore> store, std::string session_id) {
  return [store = std::move(store), session_id = std::move(session_id)] {
    return store->sessions().installed(session_id);
  };
}

asio::awaitable<bool> still_installed(std::shared_ptr<VoiceStore> store, std::string session_id) {
  auto checking = store->sequence().run(installed_job(store, std::move(session_id)));
  Result<bool> checked = co_await std::move(checking);
  co_return checked.ok() && *checked;
}

// Puts the started capture into the session when `session_id` is still installed; else hands it
// back for stopping.
auto capture_job(std::shared_ptr<VoiceStore> store, std::string session_id, std::shared_ptr<SystemAudioStream> stream) {
  return [store = std::move(store), session_id = std::move(session_id),
          stream = std::move(stream)]() mutable -> std::shared_ptr<SystemAudioStream> {
    return store->sessions().capture_arrived(session_id, std::move(stream));
  };
}

// A failure once the session is installed: the session ends with it while it is still this one;
// otherwise (stopped or replaced meanwhile) the current status is the reply.
asio::awaitable<Result<VoiceStatus>> fail_installed(ListenContext context, std::string session_id, std::string error) {
  auto reading = context.store().status();
  VoiceStatus status = co_await std::move(reading);
  if (status.session_id != session_id) co_return status;
  auto finishing = finish_with_error(context, std::move(session_id), error);
  co_await std::move(finishing);
  co_return Err(std::move(error));
}

Result<std::filesystem::path> locate_detector(ListenStartHost& host) {
  auto resolved = host.resource(kSpeechDetectorResource);
  if (!resolved.ok()) return Err(std::string(kDetectorUnresolved) + resolved.error());
  std::error_code error;
  if (!std::filesystem::is_regular_file(*resolved, error)) return Err(std::string(kDetectorMissing));
  return std::move(resolved).value();
}

}  // namespace

asio::awaitable<Result<VoiceStatus>> start_voice(ListenContext context, std::shared_ptr<ListenStartHost> host,
                                                 std::string project_id,
                                                 std::vector<ai::SessionHistoryTurn> history,
                                                 std::optional<codec::Uuid> owner_arg,
                                                 std::optional<std::string> demo_scenario_id) {
  const std::shared_ptr<VoiceStore> store = context.cloud.voice.store;
  const bool demo = demo_scenario_id.has_value();
  const std::uint64_t stops_seen = store->stops_announced();

  // The account.
  auto asking = host->account_user_id();
  Result<std::string> user_id_result = co_await std::move(asking);
  auto user_id = KESTRO_CO_TRY(std::move(user_id_result));
  Result<codec::Uuid> account = codec::Uuid::parse(user_id);
  if (!account.ok()) co_return Err(std::string(kInvalidAuthResponse));
  if (owner_arg.has_value() && *owner_arg != *account) co_return Err(std::string(kAccountChanged));
  const codec::Uuid owner = *account;
  if (demo) {
    KESTRO_CO_TRY(host->demo_scenario(owner, project_id, *demo_scenario_id));
  }

  // Installation. The mode and the recognition language are read first, so that the installation's
  // job waits for nothing; their errors count only when no session runs.
  std::string session_id = codec::Uuid::v4().to_string();
  auto [finish_tx, first_finish_rx] = async::watch(false);
  { auto dropped = std::move(first_finish_rx); }
  auto [stop_tx, stop_rx] = async::watch(false);
  auto [events_tx, events_rx] = transcript_channel();
  std::vector<ai::SessionHistoryTurn> compacted = ai::compact_history(std::move(history), ai::kListenHistoryLimits);
  if (context.startup) context.startup->begin(session_id);
  StartPlan plan(context);
  plan.session_id = session_id;
  plan.owner = owner;
  plan.demo_scenario_id = demo_scenario_id;
  plan.stops_seen = stops_seen;
  plan.mode = host->stored_mode(project_id);
  plan.session.id = session_id;
  plan.session.demo_scenario_id = demo_scenario_id;
  plan.session.stop = stop_tx;
  plan.session.finish = finish_tx;
  if (demo) plan.session.events = events_tx;
  Result<std::optional<std::string>> recognition = std::optional<std::string>();
  if (plan.mode.ok()) {
    auto resolving = host->recognition_language(project_id);
    recognition = co_await std::move(resolving);
  }
  const std::optional<std::string> language = recognition.ok() ? *recognition : std::nullopt;
  {
    auto installing = store->sequence().run(install_job(std::move(plan), std::move(recognition)));
    Result<Installation> install_result = co_await std::move(installing);
    Installation installed = KESTRO_CO_TRY(std::move(install_result));
    if (!installed.installed) co_return std::move(installed.reply);
  }

  // The speech detector: a stop may remove the session meanwhile.
  std::filesystem::path model;
  if (!demo) {
    if (*stop_rx.borrow()) {
      auto failing = fail_installed(context, session_id, std::string(kVoiceAssistantStopped));
      co_return co_await std::move(failing);
    }
    // Until this build captures and transcribes system audio, a live session ends here.
    if (!host->live_available()) {
      auto failing = fail_installed(context, session_id, std::string(kLiveListenUnavailable));
      co_return co_await std::move(failing);
    }
    Result<std::filesystem::path> located = locate_detector(*host);
    if (!located.ok()) {
      auto failing = fail_installed(context, session_id, std::move(located).error());
      co_return co_await std::move(failing);
    }
    model = std::move(located).value();
    if (context.startup) context.startup->stage(session_id, "detector");
  }

  // The audio.
  std::optional<AudioReceiver> chunks;
  std::uint32_t sample_rate = 0;
  {
    auto checking = still_installed(store, session_id);
    if (!co_await std::move(checking)) {
      auto reading = store->status();
      co_return co_await std::move(reading);
    }
    Result<SystemAudioStream> started = Err(std::string(kLiveListenUnavailable));
    if (demo) {
      started = SystemAudioStream::demo();
    } else {
      auto job = [host] { return host->start_capture(); };
      auto starting = async::run_blocking(job);
      started = co_await std::move(starting);
    }
    if (!started.ok()) {
      std::string error = std::move(started).error();
      auto finishing = finish_with_error(context, session_id, error);
      co_await std::move(finishing);
      co_return Err(std::move(error));
    }
    // A demo captures nothing: its start-up has neither a detector nor a capture stage.
    if (!demo) {
      host->remember_system_audio_request();
      if (context.startup) context.startup->stage(session_id, "capture");
    }
    auto stream = std::make_shared<SystemAudioStream>(std::move(started).value());
    chunks = std::move(stream->receiver);
    stream->receiver.reset();
    sample_rate = stream->sample_rate;
    auto keeping = store->sequence().run(capture_job(store, session_id, std::move(stream)));
    Result<std::shared_ptr<SystemAudioStream>> left = co_await std::move(keeping);
    // Stopped or replaced meanwhile: the capture is this start's to stop.
    if (!left.ok() || *left) {
      auto stopping = stop_capture(left.ok() ? std::move(left).value() : nullptr);
      co_await std::move(stopping);
      chunks.reset();
      auto reading = store->status();
      co_return co_await std::move(reading);
    }
  }

  // The session's tasks.
  auto speech = std::make_shared<SpeechActivity>();
  auto dialogue = std::make_shared<async::Mutex<Dialogue>>();
  {
    auto locking = dialogue->lock();
    auto held = co_await std::move(locking);
    held->history = std::move(compacted);
    held->speech_activity = speech;
  }
  auto turn = std::make_shared<async::Notify>();
  // A task refused means the voice scope is closing (the app is exiting): the session must not
  // stay installed, capturing and reported as listening, with nothing running it.
  bool started = false;
  if (demo) {
    started = context.tasks->spawn(run_demo_admission(events_tx));
  } else {
    // Detections ride with the other party's turns only when the session's questions are answered.
    std::shared_ptr<Prefetcher> prefetcher;
    if (context.answers) {
      auto detection_context = [answers = context.answers](std::string project) {
        return answers->detection_context(std::move(project));
      };
      PrefetchContext planning{store, context.data_directory, std::move(detection_context), &context.clock()};
      prefetcher = std::make_shared<Prefetcher>(std::move(planning), project_id, session_id, dialogue);
    }
    LiveRun run{session_id,          std::move(*chunks), sample_rate, language, model,   events_tx, speech,
                stop_tx.subscribe(), finish_tx,          project_id,  dialogue, owner,   std::move(prefetcher)};
    started = context.tasks->spawn(host->run_transcription(context, std::move(run)));
  }
  started = started && context.tasks->spawn(run_transcript_intake(context, session_id, std::move(events_rx), project_id,
                                                                  owner, finish_tx, dialogue, turn, stop_tx.subscribe()));
  if (started && context.answers) {
    AnswerRun answering{std::make_shared<StoreAnswerSession>(context, session_id, project_id, demo_scenario_id, owner),
                        project_id, dialogue, turn, stop_tx.subscribe(), finish_tx, context.cloud.voice.clock};
    started = context.tasks->spawn(context.answers->answer_session(std::move(answering)));
  }
  if (!started) {
    auto failing = fail_installed(context, session_id, std::string(kVoiceAssistantStopped));
    co_return co_await std::move(failing);
  }

  auto reading = store->status();
  co_return co_await std::move(reading);
}

asio::awaitable<void> run_demo_admission(TranscriptSender events) {
  auto [reply, answer] = async::oneshot<Result<void>>();
  auto sending = events.send(TranscriptEvent{TranscriptEvent::Admit{std::move(reply)}});
  if (!(co_await std::move(sending)).ok()) co_return;
  auto waiting = answer.recv();
  Result<Result<void>> admitted = co_await std::move(waiting);
  if (!admitted.ok() || !admitted->ok()) co_return;
  auto listening = events.send(TranscriptEvent{TranscriptEvent::Listening{}});
  (void)co_await std::move(listening);
}

asio::awaitable<void> watch_for_silent_tap(ListenContext context, std::string session_id,
                                           std::shared_ptr<SignalProbe> probe, async::WatchReceiver<bool> stop) {
  bool raised = false;
  while (true) {
    if (*stop.borrow()) co_return;
    const std::uint64_t now = host_now_ns(context.clock());
    const std::uint64_t armed_at = probe->armed_ns.load();
    if (probe->armed.load() && armed_at != 0) {
      if (probe->last_signal_ns.load() > armed_at) {
        if (raised) context.tasks->spawn_unless_closing(update_warning(context.cloud.voice, session_id, std::nullopt));
        co_return;
      }
      const std::uint64_t silent_for = now > armed_at ? now - armed_at : 0;
      if (silent_for >= kSilentTapAfterNs && !raised) {
        context.tasks->spawn_unless_closing(
            update_warning(context.cloud.voice, session_id, std::string(kSystemAudioSilent)));
        raised = true;
      }
    }
    auto sleeping = async::sleep(1s);
    auto stopping = stop.changed();
    auto raced = co_await async::race_fair(std::move(sleeping), std::move(stopping));
    // Every holder of the stop signal has gone: the session has ended.
    if (raced.index() == 1 && !std::get<1>(raced).ok()) co_return;
  }
}

}  // namespace kestro::voice
