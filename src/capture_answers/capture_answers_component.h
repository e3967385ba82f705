// The capture answers area as the shell starts and stops it. The component owns what captures and
// their answers work with: the feature's state object, the scope the pending captures expire in,
// the open interactive capture, the recognitions' turn, the OCR warm-up, the cache of parsed
// project documents and the AI performance log; it exports the capture commands over them.
//
//   auto captures = std::make_shared<CaptureAnswersComponent>(client_options, data_directory, runtime);
//   ... setup: captures->performance_log()->initialize(data_directory, runtime) ...
//   captures->attach(host);                     // before commands(): the commands reach the host
//   append(commands, captures->commands());
//   exit_order = {..., captures->warmup_component(), ..., captures, ...};
//
// Other areas reach the log through performance_sink() and the documents through materials().
// The warm-up worker is stopped early in the exit, as an entry of its own ("ocr_warmup"); the
// component's own stop abandons the recognition under way, ends the open interactive capture,
// closes the scope and then the log.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task_scope.h"
#include "base/http/client.h"
#include "src/capture_answers/autopilot_context.h"
#include "src/capture_answers/autopilot_host.h"
#include "src/capture_answers/autopilot_store.h"
#include "src/capture_answers/linux_capture.h"
#include "src/capture_answers/ocr_warmup.h"
#include "src/capture_answers/performance_log.h"
#include "src/capture_answers/pdf_text.h"
#include "src/capture_answers/screen_capture.h"
#include "src/commands/command.h"
#include "src/commands/component.h"
#include "src/documents/material_cache.h"

namespace kestro::capture_answers {

class CaptureAnswersComponent final : public app::Component {
 public:
  // The expiry of the pending captures, then the queued performance-log lines.
  static constexpr std::chrono::milliseconds kExitBound{1'000};
  // The warm-up attempt's outcome, then its task.
  static constexpr std::chrono::milliseconds kWarmupExitBound = 2 * kWarmupStopLimit;

  // `completion_client`: the own-key completion requests' client options; `data_directory` holds
  // the capture profile. The scope of the pending captures runs on `runtime`.
  CaptureAnswersComponent(http::ClientOptions completion_client, std::filesystem::path data_directory,
                          async::Runtime& runtime);
  CaptureAnswersComponent(const CaptureAnswersComponent&) = delete;
  CaptureAnswersComponent& operator=(const CaptureAnswersComponent&) = delete;

  // The port the commands reach the application through. Once, before commands().
  void attach(std::shared_ptr<AutopilotHost> host) { context_.host = std::move(host); }

  std::string_view name() const override { return "capture_answers"; }
  // The capture commands.
  std::vector<app::Command> commands() override;
  // Abandons the text recognition under way (it would hold its blocking job to its deadline), ends
  // the open interactive capture (a selection the user never finishes would hold its capture job
  // to the end), closes the scope of the pending captures and then the performance log, each
  // within `limit`.
  void stop(std::chrono::milliseconds limit) override;
  std::chrono::milliseconds exit_bound() const override { return kExitBound; }

  // The exit's entry "ocr_warmup": stops the warm-up worker. It has no commands and no start.
  const std::shared_ptr<app::Component>& warmup_component() const { return warmup_component_; }

  // The feature's state object; the application registers it.
  const std::shared_ptr<AutopilotStore>& store() const { return store_; }
  const std::shared_ptr<WarmupWorker>& warmup() const { return warmup_; }
  const std::shared_ptr<PerformanceLog>& performance_log() const { return performance_log_; }
  // Where other areas hand their performance events.
  PerformanceSink performance_sink() const { return capture_answers::performance_sink(performance_log_); }
  // The parsed project documents, shared with the Listen answers: their PDFs are read in this
  // process until the application hands the cache its worker.
  const std::shared_ptr<documents::MaterialCache>& materials() const { return materials_; }
  // What the commands work with.
  const AutopilotContext& context() const { return context_; }

 private:
  const std::shared_ptr<PerformanceLog> performance_log_ = std::make_shared<PerformanceLog>();
  const std::shared_ptr<AutopilotStore> store_;
  const std::shared_ptr<WarmupWorker> warmup_;
  const std::shared_ptr<documents::MaterialCache> materials_ = std::make_shared<documents::MaterialCache>(&pdf::extract_text);
  const std::shared_ptr<async::TaskScope> captures_;  // the expiry of pending captures
  const std::shared_ptr<app::Component> warmup_component_;
  AutopilotContext context_;
};

}  // namespace kestro::capture_answers
