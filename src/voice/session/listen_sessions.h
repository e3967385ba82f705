// The Listen sessions: the status the front end shows and the one installed Listen session, owned
// by the Listen store's sequence. Everything a task of a session does to that state is one of the
// jobs below, so the question "is this still the installed session?" is answered here only: a
// task holds a session id, and a job for an id that is no longer installed changes nothing.
//
// Every job runs on the sequence (test builds check); the callers build the jobs:
//
//   auto job = [store, id] { return store->sessions().installed(id); };
//   auto done = co_await store->sequence().run(job);
//
// Admission's opening of a platform session and every attempt to end one take turns here too
// (in_start_turn): the recovery marker they read and clear is one file per account.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/async/mutex.h"
#include "base/async/sequence.h"
#include "base/async/watch.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/voice/cloud/lease.h"
#include "src/voice/transcripts/transcript_events.h"

namespace kestro::voice {

// The running system-audio capture of a session and the platform session client; both arrive
// with the capture and the session client.
struct SystemAudioStream;
struct CaptureWindow;
class CloudSession;
class ListenSessionsAccess;

inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseConnecting = "connecting";
inline constexpr std::string_view kPhaseListening = "listening";
inline constexpr std::string_view kPhaseAnswering = "answering";
inline constexpr std::string_view kPhaseError = "error";
inline constexpr std::string_view kTranscriptionBackend = "cloud";
inline constexpr std::string_view kSystemAudioSilent = "SYSTEM_AUDIO_SILENT";
inline constexpr std::string_view kVoiceStatusChanged = "voice-status-changed";

// The Listen status: the reply of the listen commands and the payload of "voice-status-changed".
struct VoiceStatus {
  bool active = false;
  bool ai_configured = false;
  bool cloud_configured = false;
  std::optional<std::string> error;
  std::optional<std::string> stop_reason;
  std::optional<std::string> warning;
  // Never written to JSON: the current audio-capture condition, and "NETWORK_UNAVAILABLE" while
  // the platform session reconnects. While either is present it is what `error` shows.
  std::optional<std::string> capture_status;
  std::optional<std::string> connection_status;
  std::optional<CreditBudget> credit_budget;
  std::optional<SessionDeadline> listen_limit;
  std::string phase{kPhaseIdle};
  std::optional<std::string> session_id;
  std::string transcript;
  std::string transcription_backend{kTranscriptionBackend};
  bool transcription_configured = true;
  std::optional<std::string> demo_scenario_id;

  // Nothing running, both configured flags false.
  static VoiceStatus idle() { return {}; }
};

// The fourteen keys in their order, absent values as null. The listen limit counts down on
// `clock`'s host time.
json::Value to_json(const VoiceStatus& status, const time::Clock& clock);

// The active Listen session.
struct VoiceSession {
  // Present once admission succeeded.
  std::shared_ptr<CloudSession> cloud;
  // The running capture: none before the start put it here, and once an ending took it out.
  std::shared_ptr<SystemAudioStream> audio;
  // true asks every task of the session to end.
  async::WatchSender<bool> stop = async::watch(false).first;
  // true ends capture and transcription; an answer being produced may complete.
  async::WatchSender<bool> finish = async::watch(false).first;
  // Lower-case hyphenated UUID; equals the status's `session_id` while installed.
  std::string id;
  // Set for a demo session.
  std::optional<std::string> demo_scenario_id;
  // A demo session's way to its transcript intake (the demo's question is its only turn).
  std::optional<TranscriptSender> events;
  // Set once voice_demo_play has handed the intake the demo's question.
  bool demo_question_sent = false;
};

// The sessions' state: the status and the session slot, replaced together. Only ListenSessions
// touches it.
struct VoiceRuntime {
  std::optional<VoiceSession> session;
  VoiceStatus status = VoiceStatus::idle();
};

// A change of the status of an installed session; true when it changed something to publish.
using StatusChange = std::function<bool(VoiceStatus&)>;


class ListenSessions {
 public:
  // `sequence` runs every job and outlives the sessions.
  explicit ListenSessions(async::Sequence& sequence);
  ListenSessions(const ListenSessions&) = delete;
  ListenSessions& operator=(const ListenSessions&) = delete;

  // The jobs, each called in a job of the sequence.
  //
  // A copy of the status.
  VoiceStatus status() const;
  // Whether `session_id` is the installed session.
  bool installed(const std::string& session_id) const;
  // The installed session's id, if any.
  std::optional<std::string> installed_id() const;
  // Installs `session` with `status` unless a session is installed already, whose status is then
  // the answer.
  std::optional<VoiceStatus> install(VoiceSession session, VoiceStatus status);
  // Takes the installed session `session_id` out again with the status idle (its first status
  // could not be published).
  void withdraw(const std::string& session_id);
  // The started capture goes into the session while `session_id` is installed; otherwise it is
  // handed back for stopping.
  std::shared_ptr<SystemAudioStream> capture_arrived(const std::string& session_id,
                                                     std::shared_ptr<SystemAudioStream> stream);
  // What admission needs of the installed session `session_id`: its demo scenario and the window
  // of its running capture. None when it is no longer installed or has no running capture.
  struct ForAdmission {
    std::optional<std::string> demo_scenario_id;
    std::shared_ptr<CaptureWindow> window;
  };
  std::optional<ForAdmission> for_admission(const std::string& session_id) const;
  // Puts the admitted platform client into the session `session_id`; false when it is no longer
  // installed.
  bool admitted(const std::string& session_id, std::shared_ptr<CloudSession> client);
  // The platform client of the installed session `session_id`, or none.
  std::shared_ptr<CloudSession> cloud(const std::string& session_id) const;
  // The demo scenario of the installed session `session_id`; none for another session or a
  // session that is not a demo.
  std::optional<std::string> demo_scenario(const std::string& session_id) const;
  // The demo's question, sent once: while `session_id` is the installed demo session whose
  // question was not sent yet, `prepare(scenario id)` makes the turn; with the session's way to
  // its intake it is the answer, and the question counts as sent. None: sent already.
  // DEMO_NOT_ACTIVE for another session or one that is not a demo, DEMO_NOT_READY when the
  // session has no intake, and the error of `prepare`.
  struct DemoQuestion {
    TranscriptSender sender;
    TranscriptEvent::Turn turn;
  };
  Result<std::optional<DemoQuestion>> send_demo_question(
      const std::string& session_id, const std::function<Result<TranscriptEvent::Turn>(const std::string&)>& prepare);
  // Applies `change` while `session_id` is installed; the changed status when it reported a change.
  std::optional<VoiceStatus> change_status(const std::string& session_id, const StatusChange& change);
  // The credit budget and the listen limit are matched on the status's own session id (they may
  // arrive for a session that already ended with its status still shown); the changed status.
  std::optional<VoiceStatus> set_credit_budget(const std::string& session_id, std::optional<CreditBudget> budget);
  std::optional<VoiceStatus> set_listen_limit(const std::string& session_id, SessionDeadline deadline);
  // Moves the installed session out, leaving none; the status is left as it is.
  std::optional<VoiceSession> take_for_stop();
  // Stops whatever session is installed: taken out, its stop raised, its capture stopped, `idle`
  // stored (also when none was installed).
  std::optional<VoiceSession> stop_any(VoiceStatus idle);
  // The same for the session `session_id` only; nothing changes for another one.
  std::optional<VoiceSession> stop(const std::string& session_id, VoiceStatus idle);
  // Takes the failed session `session_id` out, storing `next(the status it had)`; its stop is
  // raised and its capture stopped by the ending that follows.
  std::optional<VoiceSession> take_failed(const std::string& session_id,
                                          const std::function<VoiceStatus(const VoiceStatus&)>& next);
  // The steps of finishing the current answer. While answering with a session: the session
  // finishes (its finish raised, its capture taken out, the status inactive), staying installed.
  // While answering without one: `idle` stored. Otherwise the session is taken and `idle` stored.
  struct Finishing {
    std::shared_ptr<SystemAudioStream> stream;
    std::shared_ptr<CloudSession> cloud;
    std::optional<VoiceSession> taken;
  };
  Finishing finish_answer(VoiceStatus idle);

  // Runs `work` in the start turn, waiting for the turn first; held until `work` completes.
  template <class T>
  asio::awaitable<T> in_start_turn(asio::awaitable<T> work) {
    auto locking = start_turn_.lock();
    auto turn = co_await std::move(locking);
    T result = co_await std::move(work);
    co_return result;
  }

 private:
  friend class ListenSessionsAccess;  // tests: the raw state and the turn

  VoiceRuntime& runtime();
  const VoiceRuntime& runtime() const;
  // The session `session_id` while it is the installed one.
  VoiceSession* find(const std::string& session_id);
  const VoiceSession* find(const std::string& session_id) const;

  async::SequenceChecker checker_;
  VoiceRuntime runtime_;  // on the sequence
  async::Mutex<> start_turn_;
};

}  // namespace kestro::voice
