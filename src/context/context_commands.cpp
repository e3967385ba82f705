#include "src/context/context_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec/uuid.h"
#include "src/context/job_import_fetch.h"

namespace kestro::context {

namespace {

asio::awaitable<Result<ImportedJob>> job_import_body(std::string link, JobLabels labels) {
  return job_import::import_job(std::move(link), std::move(labels));
}

}  // namespace

std::vector<app::Command> commands() {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  return {
      task("context_file_read", not_built, arg<Text>("id")),
      task("context_files_pick", not_built, arg<TextList>("extensions"), calling_window),
      task("job_import", job_import_body, arg<Text>("link"), arg<JobLabels>("labels")),
      task("project_context_add_material", not_built, upload(UploadTarget::kProject)),
      task("project_context_clone", not_built, arg<Text>("sourceProjectId"), arg<Text>("targetProjectId")),
      task("project_context_detach_preset", not_built, arg<Text>("projectId"), arg<Text>("presetId")),
      task("project_context_discard", not_built, arg<TextList>("projectIds")),
      task("project_context_remove_material", not_built, arg<Text>("projectId"), arg<Text>("materialId")),
      task("project_context_set_instructions", not_built, arg<Text>("projectId"),
           arg<Text>("customInstructions")),
      task("project_context_set_job", not_built, arg<Text>("projectId"), arg<Pending<"JobContext">>("job")),
      task("project_context_set_language", not_built, arg<Text>("projectId"), arg<Text>("language")),
      task("project_context_set_mode", not_built, arg<Text>("projectId"), arg<Pending<"ContextMode">>("mode")),
      task("project_context_set_response_length", not_built, arg<Text>("projectId"),
           arg<Pending<"ResponseLength">>("responseLength")),
      task("project_context_status", not_built, arg<Text>("projectId")),
      task("context_preset_add_material", not_built, upload(UploadTarget::kPreset)),
      task("context_preset_apply", not_built, arg<Text>("presetId"), arg<Text>("targetContextId")),
      task("context_preset_create_empty", not_built, arg<Text>("name")),
      task("context_preset_delete", not_built, arg<Text>("presetId")),
      task("context_preset_duplicate", not_built, arg<Text>("presetId"), optional<Text>("sourceContextId")),
      task("context_preset_remove_material", not_built, arg<Text>("presetId"), arg<Text>("materialId")),
      task("context_preset_rename", not_built, arg<Text>("presetId"), arg<Text>("name")),
      task("context_preset_save_current", not_built, arg<Text>("sourceContextId")),
      task("context_preset_set_instructions", not_built, arg<Text>("presetId"), arg<Text>("customInstructions")),
      task("context_preset_set_job", not_built, arg<Text>("presetId"), arg<Pending<"JobContext">>("job")),
      task("context_preset_set_language", not_built, arg<Text>("presetId"), arg<Text>("language")),
      task("context_preset_set_mode", not_built, arg<Text>("presetId"), arg<Pending<"ContextMode">>("mode")),
      task("context_preset_set_response_length", not_built, arg<Text>("presetId"),
           arg<Pending<"ResponseLength">>("responseLength")),
      task("context_presets_list", not_built),
  };
}

}  // namespace kestro::context
