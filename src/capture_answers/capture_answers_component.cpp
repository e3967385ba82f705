#include "src/capture_answers/capture_answers_component.h"

#include <utility>

#include "src/capture_answers/autopilot_commands.h"

namespace kestro::capture_answers {
namespace {

// The exit's entry that stops the OCR warm-up worker, ahead of the listen workers.
class WarmupExit final : public app::Component {
 public:
  explicit WarmupExit(std::shared_ptr<WarmupWorker> warmup) : warmup_(std::move(warmup)) {}

  std::string_view name() const override { return "ocr_warmup"; }
  void stop(std::chrono::milliseconds) override { warmup_->stop(); }
  std::chrono::milliseconds exit_bound() const override { return CaptureAnswersComponent::kWarmupExitBound; }

 private:
  std::shared_ptr<WarmupWorker> warmup_;
};

}  // namespace

CaptureAnswersComponent::CaptureAnswersComponent(http::ClientOptions completion_client,
                                                 std::filesystem::path data_directory, async::Runtime& runtime)
    : store_(std::make_shared<AutopilotStore>(std::move(completion_client))),
      warmup_(std::make_shared<WarmupWorker>(performance_sink())),
      captures_(std::make_shared<async::TaskScope>(runtime, "capture_answers")),
      warmup_component_(std::make_shared<WarmupExit>(warmup_)) {
  context_.store = store_;
  context_.data_directory = std::move(data_directory);
  context_.scope = captures_;
  context_.warmup = warmup_;
  context_.recognition = std::make_shared<TextRecognition>(performance_sink());
  context_.materials = materials_;
}

std::vector<app::Command> CaptureAnswersComponent::commands() { return capture_answers::commands(context_); }

void CaptureAnswersComponent::stop(std::chrono::milliseconds limit) {
  // A recognition under way would hold its blocking job, and so the runtime's end, up to its
  // deadline: it is abandoned at its next question.
  context_.recognition->stop();
  // A selection the user never finishes would hold its capture job to the end.
  (void)context_.captures->cancel();
  (void)captures_->close(limit);
  (void)performance_log_->close(limit);
}

}  // namespace kestro::capture_answers
