// State of the listen feature: the status the front end shows, the one active Listen session, and
// what lets a stop overtake a start still in progress.
//
// The store is the one owner of that state. The status and the session slot (with the session's
// running capture and, once admitted, its platform session client) are touched only in jobs of the
// store's sequence; the platform session clients keep their lease, rate windows and control record
// on the same sequence (cloud.h). A job reads, changes and copies; the longest one blocks on the
// audio server while a capture stops. No job waits for the network or for another task, so no
// caller waits longer than that for a job. What a caller does with a job's answer (publishing a
// status, ending a platform session) runs after the job.
//
//   auto reading = store->status();                 // a copy, made in a job
//   VoiceStatus now = co_await std::move(reading);
//
//   auto job = [store, id] {                        // several steps taken together
//     VoiceRuntime& runtime = store->runtime_on_sequence();
//     ...
//   };
//   auto done = co_await store->sequence().run(job);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/async/mutex.h"
#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/sequence.h"
#include "base/async/watch.h"
#include "base/json/json.h"
#include "base/time/clock.h"
#include "src/voice/lease.h"
#include "src/voice/transcript_events.h"
#include "src/voice/transcript_store.h"

namespace kestro::voice {

// The running system-audio capture of a session and the platform session client; both arrive
// with the capture and the session client.
struct SystemAudioStream;
class CloudSession;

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

// The store's state: the status and the session slot, replaced together.
struct VoiceRuntime {
  std::optional<VoiceSession> session;
  VoiceStatus status = VoiceStatus::idle();
};

// A change of the status of an installed session; true when it changed something to publish.
using StatusChange = std::function<bool(VoiceRuntime&)>;

// State object registered at start-up: no listen session, the status idle.
class VoiceStore : public std::enable_shared_from_this<VoiceStore> {
 public:
  // `runtime` runs the store's sequence and outlives the store.
  explicit VoiceStore(async::Runtime& runtime);
  VoiceStore(const VoiceStore&) = delete;
  VoiceStore& operator=(const VoiceStore&) = delete;

  // The sequence of the store's state (and of its sessions' platform clients). The voice component
  // closes it at exit, after the tasks that use it.
  async::Sequence& sequence() const { return *sequence_; }
  const std::shared_ptr<async::Sequence>& shared_sequence() const { return sequence_; }
  // The status and the session slot, in jobs of the sequence only (test builds check).
  VoiceRuntime& runtime_on_sequence();

  // Tells a start in progress that a stop was asked for, before the stop does anything else. A
  // start gives up when the announcement comes while it runs (while_starting), and a start that
  // has not yet installed its session installs nothing after it (stops_announced).
  void announce_stop();
  // How many stops were announced so far.
  std::uint64_t stops_announced() const { return stops_announced_.load(std::memory_order_acquire); }
  // Runs `start` unless a stop is announced first (announcements made before the call do not
  // count); an interrupted start is dropped where it stands and gives none. When both are ready
  // at once the stop wins.
  template <class T>
  asio::awaitable<std::optional<T>> while_starting(asio::awaitable<T> start) {
    async::WatchReceiver<std::monostate> interrupt = start_interrupt_.subscribe();
    auto interrupted = interrupt.changed();
    auto raced = co_await async::race(std::move(interrupted), std::move(start));
    if (raced.index() == 0) co_return std::nullopt;
    co_return std::move(std::get<1>(raced));
  }

  // The operations, each one job. Once the sequence closed (the program exits) they find the
  // store idle and change nothing.
  //
  // A copy of the status.
  asio::awaitable<VoiceStatus> status();
  // Moves the active session out, leaving none; the status is left as it is.
  asio::awaitable<std::optional<VoiceSession>> take_for_stop();
  // The platform session client of the installed session `session_id`, or none.
  asio::awaitable<std::shared_ptr<CloudSession>> current_cloud(std::string session_id);
  // Applies `change` while `session_id` is the installed session's; the changed status to publish
  // when it reported a change, none otherwise.
  asio::awaitable<std::optional<VoiceStatus>> change(std::string session_id, StatusChange change);

  // In a job: installs `session` with `status` unless a session is installed already, whose status
  // is then the answer.
  std::optional<VoiceStatus> install_on_sequence(VoiceSession session, VoiceStatus status);

  // Runs `fn` at once as a job when the sequence is idle; none when it is busy or closed.
  template <class F>
  auto try_now(F fn) {
    return sequence_->try_run_now(std::move(fn));
  }

  // The local transcripts of this process.
  const std::shared_ptr<TranscriptLibrary>& transcripts() const { return transcripts_; }

  // Admission's opening of a platform session and every attempt to end one take turns: the
  // recovery marker they read and clear is one file per account (session_recovery.h). The turn is
  // held across their platform requests.
  async::Mutex<>& start_turn() { return start_turn_; }

 private:
  std::shared_ptr<async::Sequence> sequence_;
  async::SequenceChecker checker_;
  VoiceRuntime runtime_;  // on sequence_
  async::WatchSender<std::monostate> start_interrupt_;
  std::atomic<std::uint64_t> stops_announced_{0};
  async::Mutex<> start_turn_;
  std::shared_ptr<TranscriptLibrary> transcripts_ = std::make_shared<TranscriptLibrary>();
};

}  // namespace kestro::voice
