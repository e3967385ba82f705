/*
 * Ties the capture commands' names to the functions that answer them. commands() builds the table:
 * an entry gives the name, the function to call and how its arguments are decoded. The lambdas
 * that need state hold copies of one context, whose shared pointers lead to the same objects, so
 * commands see each other's effects on the store. The status command is written out here: it moves
 * to a blocking worker, asks the host, then reads the runtime under its lock.
 */
#include "src/capture_answers/autopilot_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/codec/uuid.h"
#include "src/capture_answers/capture_command.h"
#include "src/capture_answers/cloud_input.h"
#include "src/capture_answers/cloud_result.h"
#include "src/capture_answers/own_key_answers.h"
#include "src/capture_answers/session_preparation.h"

namespace kestro::capture_answers {

namespace {

AutopilotStatus status_job(const AutopilotContext& context) {
  // The own-key settings and the road are read on their own; the runtime is used for the profile only.
  const std::optional<ai::OwnKeyModel> own_key = context.host->ready_own_key_model();
  const bool cloud = context.host->uses_cloud();
  return context.store->with_runtime([&](AutopilotRuntime& runtime) {
    ensure_profile_loaded(context.data_directory, runtime.profile);
    return status_from_runtime(runtime.profile, runtime.prepared_session.has_value(), cloud, own_key);
  });
}

// The streamed text of an own-key answer, sent on the call's channel; a message the page no longer
// listens for is dropped.
CaptureProgressSink progress_sink(framework::ChannelSender channel) {
  // The sink owns the channel, which therefore lives as long as the answer keeps the sink.
  return [channel = std::move(channel)](const CaptureProgress& message) { (void)channel.send(message.to_json()); };
}

}  // namespace

asio::awaitable<Result<AutopilotStatus>> autopilot_status(AutopilotContext context) {
  // The job keeps its own copy of the context, since it runs on a blocking worker.
  auto job = [context] { return status_job(context); };
  auto built = co_await async::run_blocking(std::move(job));
  co_return built;
}

std::vector<app::Command> commands(AutopilotContext context) {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  using Turns = std::vector<ai::SessionHistoryTurn>;
  // Argument descriptors match the function's parameters by position, so the two lists must change
  // together: in autopilot_cloud_input, captureId fills capture_id, projectId fills project_id and
  // sessionHistory fills history. autopilot_cancel_analysis takes no arguments and holds just the
  // running-analysis slot, so it needs no runtime lock.
  return {
      task(
          "autopilot_answer_capture",
          [context](framework::ChannelSender progress, std::string capture_id, std::string project_id, Turns history) {
            return autopilot_answer_capture(context, progress_sink(std::move(progress)), std::move(capture_id),
                                            std::move(project_id), std::move(history));
          },
          channel("onProgress"), arg<Text>("captureId"), arg<Text>("projectId"), arg<Turns>("sessionHistory")),
      main_thread("autopilot_cancel_analysis",
                  [analysis = context.store->running_analysis()]() -> Result<bool> { return analysis->cancel(); }),
      task(
          "autopilot_capture_content",
          [context](CaptureMode mode, CaptureWindow window) { return autopilot_capture_content(context, mode, window); },
          arg<CaptureMode>("captureMode"), arg<CaptureWindow>("captureWindow")),
      task(
          "autopilot_cloud_input",
          [context](std::string capture_id, std::string project_id, std::vector<ai::SessionHistoryTurn> history) {
            return autopilot_cloud_input(context, std::move(capture_id), std::move(project_id), std::move(history));
          },
          arg<Text>("captureId"), arg<Text>("projectId"), arg<std::vector<ai::SessionHistoryTurn>>("sessionHistory")),
      main_thread("autopilot_cloud_result", autopilot_cloud_result, arg<Text>("captureId"),
                  optional<std::uint64_t>("generationMs"), arg<Text>("result"), arg<ai::AnalysisSource>("source")),
      task(
          "autopilot_prepare", [context](std::string project_id) { return autopilot_prepare(context, std::move(project_id)); },
          arg<Text>("projectId")),
      task(
          "autopilot_regenerate_answer",
          [context](std::string project_id, TextList questions, Turns history, framework::ChannelSender progress) {
            // The channel comes last in both lists here, while autopilot_answer_capture takes it
            // first; moving it in one list alone would break the match.
            return autopilot_regenerate_answer(context, std::move(project_id), std::move(questions), std::move(history),
                                               progress_sink(std::move(progress)));
          },
          arg<Text>("projectId"), arg<TextList>("questions"), arg<Turns>("sessionHistory"), channel("onProgress")),
      task(
          "autopilot_regeneration_input",
          [context](std::string project_id, std::vector<std::string> questions,
                    std::vector<ai::SessionHistoryTurn> history) {
            return autopilot_regeneration_input(context, std::move(project_id), std::move(questions),
                                                std::move(history));
          },
          arg<Text>("projectId"), arg<TextList>("questions"), arg<std::vector<ai::SessionHistoryTurn>>("sessionHistory")),
      task("autopilot_status", [context] { return autopilot_status(context); }),
  };
}

}  // namespace kestro::capture_answers
