/*
 * Builds the table that ties command names to their bodies and argument decoders, and holds the
 * body of the status command. The router's decoded arguments go to a lambda, which adds its own
 * copy of the context and calls the real function. Status goes one step further: it moves to a
 * blocking worker and reads the runtime inside the store's with_runtime.
 */
#include "src/autopilot/autopilot_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/codec/uuid.h"
#include "src/autopilot/capture_command.h"
#include "src/autopilot/cloud_input.h"
#include "src/autopilot/cloud_result.h"
#include "src/autopilot/session_preparation.h"

namespace kestro::autopilot {

namespace {

AutopilotStatus status_job(const AutopilotContext& context) {
  return context.store->with_runtime([&context](AutopilotRuntime& runtime) {
    // The profile has to be loaded before the next line reads it. Of the prepared session, the
    // status takes only whether there is one.
    ensure_profile_loaded(context.data_directory, runtime.profile);
    return status_from_runtime(runtime.profile, runtime.prepared_session.has_value(), context.host->uses_cloud());
  });
}

}  // namespace

asio::awaitable<Result<AutopilotStatus>> autopilot_status(AutopilotContext context) {
  // The job copies the context, so the worker does not depend on references into this coroutine's
  // frame.
  auto job = [context] { return status_job(context); };
  auto built = co_await async::run_blocking(std::move(job));
  co_return built;
}

std::vector<app::Command> commands(AutopilotContext context) {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  // The arg entries of a command stand in the order of its lambda's parameters, so the two must
  // change together. Lambdas capture by value because the commands outlive this call. The cancel
  // command fetches running_analysis() once, while the table is built, so context.store must be
  // set by then.
  return {
      task("autopilot_answer_capture", not_built, channel("onProgress"), arg<Text>("captureId"),
           arg<Text>("projectId"), arg<History>("sessionHistory")),
      main_thread("autopilot_cancel_analysis",
                  [analysis = context.store->running_analysis()]() -> Result<bool> { return analysis->cancel(); }),
      task(
          "autopilot_capture_content",
          [context](CaptureMode mode, CaptureWindow window) { return autopilot_capture_content(context, mode, window); },
          arg<CaptureMode>("captureMode"), arg<CaptureWindow>("captureWindow")),
      task(
          "autopilot_cloud_input",
          [context](std::string capture_id, std::string project_id, std::vector<ai::SessionHistoryTurn> history) {
            // The strings and the history belong to this one call and are moved; the captured
            // context stays for later calls.
            return autopilot_cloud_input(context, std::move(capture_id), std::move(project_id), std::move(history));
          },
          arg<Text>("captureId"), arg<Text>("projectId"), arg<std::vector<ai::SessionHistoryTurn>>("sessionHistory")),
      main_thread("autopilot_cloud_result", autopilot_cloud_result, arg<Text>("captureId"),
                  optional<std::uint64_t>("generationMs"), arg<Text>("result"), arg<ai::AnalysisSource>("source")),
      task(
          "autopilot_prepare", [context](std::string project_id) { return autopilot_prepare(context, std::move(project_id)); },
          arg<Text>("projectId")),
      task("autopilot_regenerate_answer", not_built, arg<Text>("projectId"), arg<TextList>("questions"),
           arg<History>("sessionHistory"), channel("onProgress")),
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

}  // namespace kestro::autopilot
