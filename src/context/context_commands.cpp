#include "src/context/context_commands.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/codec/uuid.h"
#include "src/context/job_context.h"
#include "src/context/project_context.h"

namespace kestro::context {

std::vector<app::Command> commands(ContextContext context) {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  return {
      task("context_file_read", not_built, arg<Text>("id")),
      task("context_files_pick", not_built, arg<TextList>("extensions"), calling_window),
      task("job_import", not_built, arg<Text>("link"), arg<Pending<"JobLabels">>("labels")),
      task("project_context_add_material", [context](DocumentUpload upload) { return project_context_add_material(context, std::move(upload)); },
           document_upload),
      task("project_context_clone", [context](Text source, Text target) { return project_context_clone(context, std::move(source), std::move(target)); },
           arg<Text>("sourceProjectId"), arg<Text>("targetProjectId")),
      task("project_context_detach_preset", [context](Text project, Text preset) { return project_context_detach_preset(context, std::move(project), std::move(preset)); },
           arg<Text>("projectId"), arg<Text>("presetId")),
      task("project_context_discard", [context](TextList ids) { return project_context_discard(context, std::move(ids)); },
           arg<TextList>("projectIds")),
      task("project_context_remove_material", [context](Text project, Text material) { return project_context_remove_material(context, std::move(project), std::move(material)); },
           arg<Text>("projectId"), arg<Text>("materialId")),
      task("project_context_set_instructions", [context](Text project, Text text) { return project_context_set_instructions(context, std::move(project), std::move(text)); },
           arg<Text>("projectId"), arg<Text>("customInstructions")),
      task("project_context_set_job", [context](Text project, JobContext job) { return project_context_set_job(context, std::move(project), std::move(job)); },
           arg<Text>("projectId"), arg<JobContext>("job")),
      task("project_context_set_language", [context](Text project, Text language) { return project_context_set_language(context, std::move(project), std::move(language)); },
           arg<Text>("projectId"), arg<Text>("language")),
      task("project_context_set_mode", [context](Text project, ContextMode mode) { return project_context_set_mode(context, std::move(project), mode); },
           arg<Text>("projectId"), arg<ContextMode>("mode")),
      task("project_context_set_response_length", [context](Text project, ResponseLength length) { return project_context_set_response_length(context, std::move(project), length); },
           arg<Text>("projectId"), arg<ResponseLength>("responseLength")),
      task("project_context_status", [context](Text project) { return project_context_status(context, std::move(project)); },
           arg<Text>("projectId")),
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
