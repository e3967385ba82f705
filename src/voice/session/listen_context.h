// What the tasks of a listen session ask of the running application beyond the listen requests:
// the data folder (the recovery marker), the start-up timing records, the scope that owns the
// work a session leaves running (heartbeat, listen limit, watchers, background ends), the
// standard-error line writer, and the speech workers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/async/task_scope.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/voice/cloud/action_pacing.h"
#include "src/voice/cloud/cloud.h"
#include "src/voice/demo/demo_store.h"
#include "src/voice/session/startup.h"

namespace kestro::voice {

class ListenAnswersPort;
struct RejectedParts;
class SegmenterPeaks;
class SpeechWorkers;

struct ListenContext {
  // What no session works without: the store and the clocks (in `cloud`), the data folder and the
  // scope of the sessions' work. A missing one is a fault of the caller and ends the process here.
  ListenContext(CloudContext cloud_in, std::function<Result<std::filesystem::path>()> data_directory_in,
                std::shared_ptr<async::TaskScope> tasks_in)
      : cloud(std::move(cloud_in)), data_directory(std::move(data_directory_in)), tasks(std::move(tasks_in)) {
    if (!cloud.voice.store || cloud.voice.clock == nullptr || !data_directory || !tasks) {
      contract_broken("a Listen context needs the store, the clock, the data folder and the task scope");
    }
  }

  // The store, the status emission, the platform and the clocks.
  CloudContext cloud;
  // The application data folder; an error when it cannot be resolved.
  std::function<Result<std::filesystem::path>()> data_directory;
  // None: start-up timings are not kept.
  std::shared_ptr<StartupTimings> startup;
  // The peak load of the sessions' speech pipelines, for their reports; none: not kept.
  std::shared_ptr<SegmenterPeaks> segmenter_peaks;
  // The parts of a transcription request the platform has refused, kept for every later session;
  // none: each session learns them anew.
  std::shared_ptr<RejectedParts> rejected_parts;
  // Owns the detached work of the sessions; closed at exit after the listen stop.
  std::shared_ptr<async::TaskScope> tasks;
  // Sends an event to the window "main" only; none: such events are not sent.
  std::function<Status(std::string_view event, const json::Value& payload)> emit_to_main;
  // One line to standard error (the line break added); none: standard error itself.
  std::function<void(std::string_view line)> print_line;
  // Where the sessions' speech engines are listed and their threads counted, and what exit stops
  // and waits for; none: not kept.
  std::shared_ptr<SpeechWorkers> speech_workers;
  // The answers of the sessions (one object for every context); none: sessions run without
  // answers, and every demo preparation fails with "Could not prepare the answer context".
  std::shared_ptr<ListenAnswersPort> answers;
  // Runs the sessions' cloud actions for their owner; none: each is cancelled (ACTION_CANCELLED).
  ActionExecutor execute;
  // The listen demo's state; none: no demo is ever prepared (DEMO_NOT_READY).
  std::shared_ptr<DemoStore> demo;

  VoiceStore& store() const { return *cloud.voice.store; }
  const time::Clock& clock() const { return *cloud.voice.clock; }
};

}  // namespace kestro::voice
