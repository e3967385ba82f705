// The Listen area of the running application. The component owns what every Listen session shares:
// the voice store (status, session slot, transcripts), the demo's preparation, the scope of the work
// a session leaves running (heartbeat, listen limit, watchers, background ends), the start-up
// timings, the speech pipelines' peak load, the request parts the platform refused, and the
// sessions' diagnostics records. It builds the sessions' context once and exports the listen
// commands over it.
//
//   auto voice = std::make_shared<voice::VoiceComponent>(runtime, std::move(ports));
//   voice->attach_answers(answers, execute);  // before listen() is handed out
//   voice->attach(start_host);                            // before commands()
//   append(commands, voice->commands());
//   ...
//   voice->stop(voice->exit_bound());  // at exit: the speech workers, the ends, then the records
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/async/runtime.h"
#include "base/async/task_scope.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/commands/command.h"
#include "src/commands/component.h"
#include "src/account/platform_store.h"
#include "src/voice/session/cloud_transcription.h"
#include "src/voice/demo/demo_store.h"
#include "src/voice/session/exit.h"
#include "src/voice/session/listen_context.h"
#include "src/voice/session/listen_start.h"
#include "src/voice/audio/segmenter.h"
#include "src/voice/audio/speech_workers.h"
#include "src/voice/session/startup.h"
#include "src/voice/session/telemetry.h"
#include "src/voice/session/voice_store.h"

namespace kestro::voice {

// What the Listen area asks of the running application.
struct VoicePorts {
  // Sends an event to every window; the framework's error text when it refuses.
  std::function<Status(std::string_view event, const json::Value& payload)> emit;
  // Sends an event to the window "main" only.
  std::function<Status(std::string_view event, const json::Value& payload)> emit_to_main;
  // The account platform's store, or null before setup made it.
  std::function<std::shared_ptr<platform::PlatformStore>()> platform;
  // The application data folder.
  std::filesystem::path data_directory;
  // Adds a start-up timing event to the performance log; none: the events are only built.
  std::function<void(json::Value event)> performance_event;
  // The version the diagnostics records carry.
  std::string app_version;
};

class VoiceComponent final : public app::Component {
 public:
  // At exit: the speech workers, then what is left of the sessions' cloud end.
  static constexpr std::chrono::milliseconds kExitBound =
      std::chrono::duration_cast<std::chrono::milliseconds>(kSpeechWorkersExitBound + kCloudEndExitBudget);
  // A send of the sessions' diagnostics still under way at exit: its records stay queued on disk
  // and go with the next send.
  static constexpr std::chrono::milliseconds kTelemetryExitBound{1'000};

  // `runtime` runs the store's sequence and the sessions' tasks, and outlives the component.
  VoiceComponent(async::Runtime& runtime, VoicePorts ports);
  VoiceComponent(const VoiceComponent&) = delete;
  VoiceComponent& operator=(const VoiceComponent&) = delete;

  // What the sessions answer with, and what runs their cloud actions; before listen() is handed out.
  void attach_answers(std::shared_ptr<ListenAnswersPort> answers, ActionExecutor execute);
  // What a start asks of the running application; before commands().
  void attach(std::shared_ptr<ListenStartHost> start_host) { start_host_ = std::move(start_host); }

  // The sessions' context, built once.
  const ListenContext& listen() const { return context_; }
  // The state objects the application registers.
  const std::shared_ptr<VoiceStore>& store() const { return store_; }
  const std::shared_ptr<DemoStore>& demo() const { return demo_; }
  // The speech engines of the sessions and their threads.
  const std::shared_ptr<SpeechWorkers>& speech_workers() const { return speech_workers_; }

  std::string_view name() const override { return "voice"; }
  std::vector<app::Command> commands() override;
  // Takes the session and stops its capture and speech workers, gives its cloud end what is left of
  // its budget, closes the sessions' scope, and last stops the diagnostics sends.
  void stop(std::chrono::milliseconds limit) override;
  std::chrono::milliseconds exit_bound() const override { return kExitBound; }

 private:
  std::shared_ptr<VoiceStore> store_;
  std::shared_ptr<DemoStore> demo_ = std::make_shared<DemoStore>();
  std::shared_ptr<async::TaskScope> tasks_;
  std::shared_ptr<StartupTimings> startup_;
  std::shared_ptr<SegmenterPeaks> peaks_ = std::make_shared<SegmenterPeaks>();
  std::shared_ptr<RejectedParts> rejected_parts_ = std::make_shared<RejectedParts>();
  std::shared_ptr<SessionTelemetry> telemetry_;
  std::shared_ptr<SpeechWorkers> speech_workers_;
  std::shared_ptr<ListenStartHost> start_host_;
  ListenContext context_;
};

}  // namespace kestro::voice
