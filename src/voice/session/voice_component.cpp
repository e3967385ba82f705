#include "src/voice/session/voice_component.h"

#include <chrono>
#include <utility>

#include "base/async/task.h"
#include "src/voice/session/exit.h"
#include "src/voice/audio/speech_workers.h"
#include "src/voice/session/stop.h"
#include "src/voice/session/voice_commands.h"

namespace kestro::voice {
namespace {

std::shared_ptr<SessionTelemetry> make_telemetry(const VoicePorts& ports, std::shared_ptr<SegmenterPeaks> peaks,
                                                 async::Runtime& runtime) {
  SessionTelemetryOptions options;
  options.data_directory = ports.data_directory;
  options.platform = ports.platform;
  options.peak_load = [peaks = std::move(peaks)] { return peaks->to_json(); };
  options.app_version = ports.app_version;
  options.runtime = &runtime;
  return std::make_shared<SessionTelemetry>(std::move(options));
}

// The take (within the cloud-end budget), the workers' bound and the end's budget, and a second
// for the steps between them.
constexpr std::chrono::nanoseconds kExitStepsBackstop =
    kCloudEndExitBudget + kSpeechWorkersExitBound + kCloudEndExitBudget + std::chrono::seconds{1};

CloudContext cloud_of(std::shared_ptr<VoiceStore> store) {
  CloudContext cloud;
  cloud.voice.store = std::move(store);
  return cloud;
}

}  // namespace

VoiceComponent::VoiceComponent(async::Runtime& runtime, VoicePorts ports)
    : store_(std::make_shared<VoiceStore>(runtime)),
      tasks_(std::make_shared<async::TaskScope>(runtime, "voice")),
      startup_(std::make_shared<StartupTimings>(ports.performance_event)),
      telemetry_(make_telemetry(ports, peaks_, runtime)),
      speech_workers_(std::make_shared<SpeechWorkers>()),
      context_(cloud_of(store_),
               [directory = ports.data_directory] { return Result<std::filesystem::path>(directory); }, tasks_) {
  context_.cloud.voice.emit = std::move(ports.emit);
  context_.emit_to_main = std::move(ports.emit_to_main);
  context_.cloud.voice.platform_configured = [platform = ports.platform] {
    auto store = platform();
    return store && store->load_config().ok();
  };
  context_.cloud.platform = ports.platform;
  context_.startup = startup_;
  context_.segmenter_peaks = peaks_;
  context_.rejected_parts = rejected_parts_;
  context_.cloud.voice.telemetry = telemetry_;
  context_.speech_workers = speech_workers_;
  context_.demo = demo_;
}

void VoiceComponent::attach_answers(std::shared_ptr<ListenAnswersPort> answers, ActionExecutor execute) {
  context_.answers = std::move(answers);
  context_.execute = std::move(execute);
}

std::vector<app::Command> VoiceComponent::commands() { return voice::commands(context_, start_host_); }

void VoiceComponent::stop(std::chrono::milliseconds limit) {
  // The one wait of the main thread on the exit's steps, each bounded on its own; this bound only
  // backs them up.
  (void)async::block_on(tasks_->runtime(), stop_for_exit(context_), kExitStepsBackstop);
  // The worker threads that ended are joined here; one still running past its bound (logged above)
  // is let go rather than waited for.
  (void)speech_workers_->join_or_let_go();
  // An end still running after its budget is given up here; the marker closes it next time.
  (void)tasks_->close(limit);
  // Last, the diagnostics sends, the final records of the ends above among them: what is not sent
  // stays queued on disk.
  (void)telemetry_->stop(kTelemetryExitBound);
}

}  // namespace kestro::voice
