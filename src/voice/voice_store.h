// State of the listen feature: the status the front end shows, the one active Listen session, and
// what lets a stop overtake a start still in progress.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/async/mutex.h"
#include "base/async/race.h"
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

// Where a session's running capture is kept. Its plain mutex is held only to move the stream in
// or out. A holder that threw leaves the slot poisoned: from then on nothing is taken out of it.
struct AudioSlot {
  std::mutex mutex;
  bool poisoned = false;
  std::shared_ptr<SystemAudioStream> stream;
};

// The active Listen session.
struct VoiceSession {
  // Present once admission succeeded.
  std::shared_ptr<CloudSession> cloud;
  // The running capture; shared with the tasks of the session.
  std::shared_ptr<AudioSlot> audio = std::make_shared<AudioSlot>();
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

// What the runtime lock guards; the two are replaced together.
struct VoiceRuntime {
  std::optional<VoiceSession> session;
  VoiceStatus status = VoiceStatus::idle();
};

// State object registered at start-up: no listen session, the status idle.
//
// Lock order: operation_lock(), then runtime(), then a session's audio slot, then the transcript
// library's write permit. Removing the transcripts of deleted sessions only tries each of them.
class VoiceStore {
 public:
  VoiceStore() : start_interrupt_(async::watch(std::monostate{}).first) {}

  // A stop was asked for. Announced with send_replace (never lost, whoever listens); a start
  // subscribes and gives up when it changes.
  async::WatchSender<std::monostate>& start_interrupt() { return start_interrupt_; }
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

  // Held by the installation and audio steps of a start and by the stop operations; guards no data.
  async::Mutex<>& operation_lock() { return operation_lock_; }
  // The status and the session slot.
  async::Mutex<VoiceRuntime>& runtime() { return runtime_; }

  // The local transcripts of this process.
  const std::shared_ptr<TranscriptLibrary>& transcripts() const { return transcripts_; }

  // The local transcript store's write permit: one holder at a time. The transcript intake of a
  // listen session holds it while it writes transcripts, removing a deleted session's
  // transcripts only tries it, and account deletion holds it across its local clean-up, so that
  // an account's transcript folder is never deleted while a transcript is being written into it.
  async::Mutex<>& library_write() { return transcripts_->write_permit(); }

 private:
  async::WatchSender<std::monostate> start_interrupt_;
  async::Mutex<> operation_lock_;
  async::Mutex<VoiceRuntime> runtime_;
  std::shared_ptr<TranscriptLibrary> transcripts_ = std::make_shared<TranscriptLibrary>();
};

// Moves the stream out of the slot, leaving it empty; none for an empty or a poisoned slot (which
// is left as it is).
std::shared_ptr<SystemAudioStream> take_audio(AudioSlot& slot);

}  // namespace kestro::voice
