/*
 * Turns one set of context resources into the command list for projects, presets, documents and
 * job import. A row joins a command name, a small lambda and the descriptors that fill the
 * lambda's parameters; when the command is called, the lambda adds its captured resources and
 * forwards to the function that does the work. Project commands go to functions of this namespace
 * and preset commands to context_presets, both working on the same resources. Job import is the
 * exception: it needs no resources and goes to the job_import namespace.
 */
#include "src/context/context_commands.h"

#include <cstdint>
#include <string>
#include <optional>
#include <utility>
#include <vector>

#include "base/codec/uuid.h"
#include "src/context/context_file_picker.h"
#include "src/context/job_context.h"
#include "src/context/job_import_fetch.h"
#include "src/context/preset_commands.h"
#include "src/context/project_context.h"

namespace kestro::context {

namespace {

// A plain function, not a coroutine: it returns the awaitable made by import_job and adds no frame
// of its own. The link and labels are moved on, since nothing here needs them afterwards. It
// captures nothing, which is why its row names it directly instead of wrapping it in a lambda.
asio::awaitable<Result<ImportedJob>> job_import_body(std::string link, JobLabels labels) {
  return job_import::import_job(std::move(link), std::move(labels));
}

}  // namespace

// Each lambda captures its own copy of context, so the returned commands do not depend on the
// caller's object and may outlive it. The copies still work on one shared state, because
// ContextComponent fills the resources with a shared_ptr to it. Add new rows with the same
// by-value capture; capturing by reference would leave the command pointing at this function's
// parameter after the return.
std::vector<app::Command> commands(ContextResources context) {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  namespace cp = context_presets;
  // Descriptors match lambda parameters by position, not by name. In context_preset_apply,
  // "presetId" fills preset and "targetContextId" fills target; both are Text, so swapping the two
  // descriptors would still compile and send the ids to the wrong places. An optional descriptor
  // pairs with std::optional, as for the source of context_preset_duplicate, where an absent
  // sourceContextId arrives as an empty optional. Arguments belong to a single call and are moved
  // on, while the captured context is only read, so a command can be called again.
  return {
      task("context_file_read", [context](Text id) { return context_file_read(context, std::move(id)); }, arg<Text>("id")),
      task("context_files_pick", [context](TextList extensions, CallingWindow window) { return context_files_pick(context, std::move(extensions), std::move(window)); },
           arg<TextList>("extensions"), calling_window),
      task("job_import", job_import_body, arg<Text>("link"), arg<JobLabels>("labels")),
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
      task("context_preset_add_material", [context](DocumentUpload upload) { return cp::context_preset_add_material(context, std::move(upload)); },
           document_upload),
      task("context_preset_apply", [context](Text preset, Text target) { return cp::context_preset_apply(context, std::move(preset), std::move(target)); },
           arg<Text>("presetId"), arg<Text>("targetContextId")),
      task("context_preset_create_empty", [context](Text name) { return cp::context_preset_create_empty(context, std::move(name)); },
           arg<Text>("name")),
      task("context_preset_delete", [context](Text preset) { return cp::context_preset_delete(context, std::move(preset)); },
           arg<Text>("presetId")),
      task("context_preset_duplicate", [context](Text preset, std::optional<Text> source) { return cp::context_preset_duplicate(context, std::move(preset), std::move(source)); },
           arg<Text>("presetId"), optional<Text>("sourceContextId")),
      task("context_preset_remove_material", [context](Text preset, Text material) { return cp::context_preset_remove_material(context, std::move(preset), std::move(material)); },
           arg<Text>("presetId"), arg<Text>("materialId")),
      task("context_preset_rename", [context](Text preset, Text name) { return cp::context_preset_rename(context, std::move(preset), std::move(name)); },
           arg<Text>("presetId"), arg<Text>("name")),
      task("context_preset_save_current", [context](Text source) { return cp::context_preset_save_current(context, std::move(source)); },
           arg<Text>("sourceContextId")),
      task("context_preset_set_instructions", [context](Text preset, Text text) { return cp::context_preset_set_instructions(context, std::move(preset), std::move(text)); },
           arg<Text>("presetId"), arg<Text>("customInstructions")),
      task("context_preset_set_job", [context](Text preset, JobContext job) { return cp::context_preset_set_job(context, std::move(preset), std::move(job)); },
           arg<Text>("presetId"), arg<JobContext>("job")),
      task("context_preset_set_language", [context](Text preset, Text language) { return cp::context_preset_set_language(context, std::move(preset), std::move(language)); },
           arg<Text>("presetId"), arg<Text>("language")),
      task("context_preset_set_mode", [context](Text preset, ContextMode mode) { return cp::context_preset_set_mode(context, std::move(preset), mode); },
           arg<Text>("presetId"), arg<ContextMode>("mode")),
      task("context_preset_set_response_length", [context](Text preset, ResponseLength length) { return cp::context_preset_set_response_length(context, std::move(preset), length); },
           arg<Text>("presetId"), arg<ResponseLength>("responseLength")),
      task("context_presets_list", [context] { return cp::context_presets_list(context); }),
  };
}

}  // namespace kestro::context
