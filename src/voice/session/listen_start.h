// The start of a Listen session: the body of voice_start. It checks the account and the
// arguments, installs the session with the status "connecting", finds the speech detector (live
// sessions), starts the audio (the system-audio capture, or the demo stream) and spawns the
// session's tasks: transcription (or, for a demo, the admission handshake), the transcript intake
// and the answer coordinator. Admission itself runs in the intake.
//
// The start lets the store's operation lock go while it looks for the speech detector, so a stop
// may remove the session meanwhile; the start notices it (the installed session is no longer its
// own) and replies with the current status.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/notify.h"
#include "base/async/watch.h"
#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/ai_contract/capture_answer.h"
#include "src/voice/audio/audio_stream.h"
#include "src/voice/session/dialogue.h"
#include "src/voice/session/listen_context.h"
#include "src/voice/session/prefetch.h"
#include "src/voice/transcripts/transcript_events.h"

namespace kestro::voice {

inline constexpr std::string_view kSpeechDetectorResource = "audio/ggml-silero-v5.1.2.bin";
inline constexpr std::string_view kInvalidAuthResponse = "INVALID_AUTH_RESPONSE";
inline constexpr std::string_view kAccountChanged = "ACCOUNT_CHANGED";
inline constexpr std::string_view kVoiceAssistantStopped = "Voice Assistant stopped";
inline constexpr std::string_view kDetectorUnresolved = "Could not locate the bundled speech detector: ";
inline constexpr std::string_view kDetectorMissing = "The bundled speech detector is missing; reinstall Kestro";
inline constexpr std::string_view kLiveListenUnavailable =
    "Listening to system audio is not available in this build";
inline constexpr std::chrono::seconds kSilentTapAfter{20};

// A view of the capture's cells: whether the capture is active (armed), since when (host
// nanoseconds, 0 before), and the host time of the newest chunk holding a non-zero sample.
struct SignalProbe {
  explicit SignalProbe(std::shared_ptr<CaptureCells> shared = std::make_shared<CaptureCells>())
      : cells(std::move(shared)) {}

  std::shared_ptr<CaptureCells> cells;
  std::atomic<bool>& armed = cells->active;
  std::atomic<std::uint64_t>& armed_ns = cells->origin;
  std::atomic<std::uint64_t>& last_signal_ns = cells->last_signal;
};

// What a live session's transcription is handed.
struct LiveRun {
  std::string session_id;
  AudioReceiver chunks;
  std::uint32_t sample_rate = 0;
  // None: the language is detected.
  std::optional<std::string> language;
  std::filesystem::path model;
  TranscriptSender events;
  std::shared_ptr<SpeechActivity> speech;
  async::WatchReceiver<bool> stop;
  async::WatchSender<bool> finish;
  // The transcription plans its detections on the session's dialogue.
  std::string project_id;
  SharedDialogue dialogue;
  // The account the session belongs to.
  codec::Uuid owner;
  // The session's holder of prefetched detections; none: no detection rides with a turn.
  std::shared_ptr<Prefetcher> prefetcher;
};

// What the start asks of the rest of the application.
class ListenStartHost {
 public:
  virtual ~ListenStartHost() = default;
  // The signed-in account's user id, the session renewed when due; the account's error code.
  virtual asio::awaitable<Result<std::string>> account_user_id() = 0;
  // Checks that the demo is prepared and has the scenario.
  virtual Status demo_scenario(const codec::Uuid& owner, std::string_view project_id, std::string_view scenario_id) = 0;
  // The written form of the stored context's mode.
  virtual Result<std::string> stored_mode(std::string_view project_id) = 0;
  // The recognition language of the project's effective context; none for automatic detection.
  virtual asio::awaitable<Result<std::optional<std::string>>> recognition_language(std::string project_id) = 0;
  // The absolute path of a bundled resource.
  virtual Result<std::filesystem::path> resource(std::string_view relative) = 0;
  virtual void remember_system_audio_request() = 0;
  // Whether this build runs live sessions (capture and transcription).
  virtual bool live_available() = 0;
  // Starts the system-audio capture. Blocking: called on a blocking worker.
  virtual Result<SystemAudioStream> start_capture() = 0;
  // A live session's transcription; it sends the admission request itself.
  virtual asio::awaitable<void> run_transcription(ListenContext context, LiveRun run) = 0;
};

// The body of voice_start. `owner` and `demo_scenario_id` may be absent.
asio::awaitable<Result<VoiceStatus>> start_voice(ListenContext context, std::shared_ptr<ListenStartHost> host,
                                                 std::string project_id,
                                                 std::vector<ai::SessionHistoryTurn> history,
                                                 std::optional<codec::Uuid> owner,
                                                 std::optional<std::string> demo_scenario_id);

// A demo session's stand-in for transcription: asks the intake for admission and, once admitted,
// tells it listening has begun.
asio::awaitable<void> run_demo_admission(TranscriptSender events);

// Warns "SYSTEM_AUDIO_SILENT" when an armed capture has delivered only digital silence for 20 s,
// and takes the warning back when signal arrives (which ends the watch).
asio::awaitable<void> watch_for_silent_tap(ListenContext context, std::string session_id,
                                           std::shared_ptr<SignalProbe> probe, async::WatchReceiver<bool> stop);

}  // namespace kestro::voice
