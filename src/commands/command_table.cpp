/*
 * Builds the list of IPC commands by pairing a command name with the kind of run it gets, the body
 * to call and a description of how the body's parameters are filled. The settings, self-update,
 * quit and telemetry rows have working bodies, several of them small adapters defined here; the
 * remaining rows carry not_built. Settings calls go from the app handle to a settings context and
 * then to the functions of the settings namespace, and a failure to get the context becomes the
 * command's answer. make_table assembles the rows on the first call of command_table, and later
 * calls see that same list.
 */
#include "src/commands/command_table.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec/uuid.h"
#include "base/json/json.h"
#include "framework/app.h"
#include "src/telemetry/diagnostics.h"
#include "src/telemetry/heartbeats.h"
#include "src/telemetry/production.h"
#include "src/telemetry/startup_steps.h"
#include "src/settings/settings_commands.h"
#include "src/settings_host.h"
#include "src/updater/self_update.h"

namespace kestro::app {
namespace {

using codec::Uuid;
using Text = std::string;
using TextList = std::vector<std::string>;
using settings::SettingsPatch;
using settings::SettingsSnapshot;
using AppHandle = std::shared_ptr<framework::App>;

// Settings (application shell)
Result<SettingsSnapshot> load_settings_state(AppHandle app) {
  // Getting the context can fail, and KESTRO_TRY then leaves the function with that error, so the
  // load below runs only with a usable context. The two coroutines further down write this check
  // out by hand because a coroutine has to leave through co_return.
  auto context = KESTRO_TRY(settings_context(app));
  return settings::load_settings_state(context);
}

// Saves a patch and answers with the resulting snapshot or an error. The handle and the patch are
// taken by value so that the coroutine frame owns them: the body can be suspended while the
// caller's own objects go away, and a reference parameter would then dangle.
asio::awaitable<Result<SettingsSnapshot>> save_settings_state(AppHandle app, SettingsPatch patch) {
  auto context = settings_context(app);
  // This check must stay ahead of the dereference of context below, which needs a value to be
  // present. The error is moved into the reply, so context is not usable afterwards, which is fine
  // since the coroutine ends here.
  if (!context.ok()) co_return Err{std::move(context).error()};
  // Named first: GCC 12 mishandles temporaries created inside a co_await expression.
  auto work = settings::save_settings_state(std::move(*context), std::move(patch));
  // An asio awaitable starts lazily, so the save does not begin when work is created but here,
  // when it is awaited. It is move-only and can be awaited once, hence the std::move. Dropping
  // this line would compile into a command that saves nothing.
  co_return co_await std::move(work);
}

// Follows the same path as save_settings_state, without a patch: get the context, pass on its
// error if there is one, then await the settings function and answer with the snapshot it gives.
// The handle is again held by value for the life of the coroutine.
asio::awaitable<Result<SettingsSnapshot>> reset_settings_state(AppHandle app) {
  auto context = settings_context(app);
  if (!context.ok()) co_return Err{std::move(context).error()};
  // Kept as a named local for the same compiler reason as in save_settings_state; folding it into
  // the co_await below would bring the temporary back. The context is moved out here and must not
  // be read after this line.
  auto work = settings::reset_settings_state(std::move(*context));
  co_return co_await std::move(work);
}
using History = std::vector<Pending<"SessionHistoryTurn">>;

// Asks the application to exit with status 0; the exit-request handling then runs.
Status quit_app(const std::shared_ptr<framework::App>& app) {
  app->exit(0);
  // An empty Status means success. The answer says that the exit was requested, not that it has
  // finished.
  return {};
}

// Gives the timings the Result shape of a command body. It takes no parameters, so its table row
// lists nothing after the body.
Result<telemetry::StartupTimings> startup_timings_body() { return telemetry::startup_timings(); }

// Unlike the startup timings, which keep their own type, this answer and the snapshot below are
// already JSON values when they reach the router.
Result<json::Value> telemetry_configuration_body() { return telemetry::production::telemetry_configuration(); }

Result<json::Value> telemetry_snapshot_body() { return telemetry::production::snapshot(); }

// Joins one value sent by the caller with one that describes the window the call came from. The
// parameter order has to match the table row, where arg<bool>("visible") comes before
// calling_window. The body is synchronous although its row uses task, so a task row does not
// require a coroutine.
Status telemetry_heartbeat_body(bool visible, const CallingWindow& window) {
  // The order turns round here: the telemetry function takes the window label first and the
  // visibility second. A call with visible = true from a window labelled "main" becomes
  // telemetry_heartbeat("main", true).
  telemetry::telemetry_heartbeat(window.label, visible);
  // The heartbeat call's outcome is not examined, so a call that gets this far is answered with
  // success.
  return {};
}

// Produces the rows by value; command_table is the caller that keeps them. To add a command,
// choose main_thread or task, give the name callers use, then the body, then one descriptor for
// each body parameter in the same order. Names need to stay distinct, since a name is what
// identifies a command to its callers. The context and job rows share names and argument keys with
// the list made by context::commands, so a rename in one place has to be carried to the other.
std::vector<Command> make_table() {
  // The descriptors after the body say where each parameter comes from: arg is a named value from
  // the caller, optional is one that may be absent, and app_handle and calling_window are supplied
  // on the program's side. For example, voice_start needs projectId and sessionHistory, while
  // owner and demoScenarioId may be left out. Rows with not_built still spell out their
  // parameters, with Pending<"..."> naming a type by its text where no C++ type is used, so they
  // record the call's shape before a body exists.
  return {
      // Settings (application shell)
      main_thread("load_settings_state", load_settings_state, app_handle),
      task("reset_settings_state", reset_settings_state, app_handle),
      task("save_settings_state", save_settings_state, app_handle, arg<SettingsPatch>("patch")),
      // Self-update
      task("check_for_update", updater::check_for_update, app_handle),
      task("download_update", updater::download_update, app_handle, channel("onEvent")),
      task("restart_to_update", updater::restart_to_update, app_handle),
      // Small system services
      main_thread("app_status", not_built),
      task("debug_account_set_tier", not_built, arg<Pending<"DebugTier">>("tier")),
      main_thread("debug_backend_status", not_built),
      task("debug_backend_switch", not_built, arg<Pending<"Backend">>("backend")),
      main_thread("get_launch_at_login", not_built),
      main_thread("quit_app", quit_app, app_handle),
      main_thread("set_launch_at_login", not_built, arg<bool>("enabled")),
      main_thread("system_date_time_preferences", not_built),
      // Telemetry and diagnostics
      main_thread("telemetry_configuration", telemetry_configuration_body),
      main_thread("startup_timings", startup_timings_body),
      task("telemetry_heartbeat", telemetry_heartbeat_body, arg<bool>("visible"), calling_window),
      main_thread("telemetry_snapshot", telemetry_snapshot_body),
      // Sessions
      task("apply_sessions_mutations", not_built,
           arg<std::vector<Pending<"SessionsMutation">>>("mutations"),
           optional<Pending<"SessionsState">>("initialState"), calling_window),
      task("initialize_sessions_state", not_built, arg<Pending<"SessionsState">>("state")),
      task("select_active_session", not_built, arg<Text>("sessionId")),
      // Account platform
      task("account_cached", not_built),
      task("account_cancel_login", not_built),
      task("account_change_email", not_built, arg<Uuid>("owner"), arg<Text>("email")),
      task("account_confirm_deletion", not_built, arg<Uuid>("owner"), arg<Text>("code")),
      task("account_confirm_email", not_built, arg<Uuid>("owner"), arg<Text>("email"), arg<Text>("code")),
      task("account_deletion_code", not_built, arg<Uuid>("owner")),
      task("account_deletion_status", not_built),
      task("account_dismiss_deletion", not_built),
      task("account_identity_status", not_built, arg<Uuid>("owner")),
      task("account_link_identity", not_built, arg<Uuid>("owner"), arg<Text>("provider")),
      task("account_local_history_owner", not_built),
      task("account_login_status", not_built),
      task("account_logout", not_built),
      task("account_me", not_built),
      task("account_send_otp", not_built, arg<Text>("email"), optional<Text>("locale")),
      task("account_session", not_built),
      task("account_sign_in", not_built, arg<Text>("provider")),
      task("account_update_email_locale", not_built, arg<Uuid>("owner"), arg<Text>("locale")),
      task("account_verify_otp", not_built, arg<Text>("email"), arg<Text>("code")),
      // Project context, documents and job postings
      task("context_file_read", not_built, arg<Text>("id")),
      task("context_files_pick", not_built, arg<TextList>("extensions"), calling_window),
      task("job_import", not_built, arg<Text>("link"), arg<Pending<"JobLabels">>("labels")),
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
      // Context presets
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
      // Listen audio pipeline and transcripts
      main_thread("voice_demo_cancel", not_built),
      task("voice_demo_catalog", not_built, arg<Uuid>("owner")),
      task("voice_demo_play", not_built, arg<Text>("sessionId")),
      task("voice_demo_prepare", not_built, arg<Uuid>("owner"), arg<Text>("projectId")),
      // Cloud actions
      task("cloud_action_cancel", not_built, arg<Uuid>("id"), arg<Uuid>("owner")),
      task("cloud_action_get", not_built, arg<Uuid>("id"), arg<Uuid>("owner")),
      task("cloud_action_start", not_built, arg<Pending<"ActionRequest">>("request"), arg<Uuid>("owner"),
           channel("onProgress")),
      task("cloud_voice_acknowledge", not_built, arg<Uuid>("owner"), arg<Uuid>("id")),
      task("cloud_voice_pending", not_built, arg<Uuid>("owner")),
      // Listen sessions
      task("voice_finish_current_answer", not_built),
      task("voice_start", not_built, arg<Text>("projectId"), arg<History>("sessionHistory"),
           optional<Uuid>("owner"), optional<Text>("demoScenarioId")),
      task("voice_status", not_built),
      task("voice_stop", not_built),
      // AI answer contract and provider access
      task("ai_routing_save", not_built, arg<Text>("group"), arg<Text>("profileId"),
           arg<std::uint64_t>("revision")),
      task("ai_routing_settings", not_built),
      task("byok_list_models", not_built, arg<Pending<"AiProvider">>("provider")),
      task("byok_remove_api_key", not_built, arg<Pending<"AiProvider">>("provider")),
      task("byok_save_api_base_url", not_built, arg<Pending<"AiProvider">>("provider"), arg<Text>("apiBaseUrl")),
      task("byok_save_api_key", not_built, arg<Pending<"AiProvider">>("provider"), arg<Text>("apiKey")),
      task("byok_select_model", not_built, arg<Pending<"AiProvider">>("provider"), arg<Text>("model")),
      task("byok_select_provider", not_built, arg<Pending<"AiProvider">>("provider")),
      task("byok_select_reasoning_effort", not_built, arg<Pending<"AiProvider">>("provider"), arg<Text>("model"),
           arg<Text>("reasoningEffort")),
      task("byok_settings", not_built),
      // Screen capture answers
      task("autopilot_answer_capture", not_built, channel("onProgress"), arg<Text>("captureId"),
           arg<Text>("projectId"), arg<History>("sessionHistory")),
      main_thread("autopilot_cancel_analysis", not_built),
      task("autopilot_capture_content", not_built, arg<Pending<"CaptureMode">>("captureMode"),
           arg<Pending<"CaptureWindow">>("captureWindow")),
      task("autopilot_cloud_input", not_built, arg<Text>("captureId"), arg<Text>("projectId"),
           arg<History>("sessionHistory")),
      main_thread("autopilot_cloud_result", not_built, arg<Text>("captureId"),
                  optional<std::uint64_t>("generationMs"), arg<Text>("result"),
                  arg<Pending<"AnalysisSource">>("source")),
      task("autopilot_prepare", not_built, arg<Text>("projectId")),
      task("autopilot_regenerate_answer", not_built, arg<Text>("projectId"), arg<TextList>("questions"),
           arg<History>("sessionHistory"), channel("onProgress")),
      task("autopilot_regeneration_input", not_built, arg<Text>("projectId"), arg<TextList>("questions"),
           arg<History>("sessionHistory")),
      task("autopilot_status", not_built),
      // Windows, tray and user flows
      task("account_open_billing", not_built, arg<Uuid>("owner"), arg<Pending<"BillingAction">>("action"),
           optional<Text>("priceId"), optional<std::uint32_t>("expectedTotal"), optional<Uuid>("activationId")),
      task("debug_reset_onboarding", not_built),
      task("debug_store_review_present", not_built, calling_window),
      main_thread("fade_workspace_window", not_built, arg<bool>("visible"), arg<std::uint32_t>("durationMs"),
                  calling_window),
      main_thread("get_workspace_focus_mode", not_built),
      task("onboarding_complete", not_built),
      task("onboarding_navigate", not_built, arg<std::uint8_t>("step"), arg<bool>("deferred")),
      task("onboarding_open_permission", not_built, arg<Pending<"Permission">>("permission")),
      task("onboarding_permissions", not_built),
      main_thread("onboarding_progress", not_built),
      task("onboarding_request_permission", not_built, arg<Pending<"Permission">>("permission")),
      main_thread("open_about_window", not_built),
      main_thread("open_account_settings_window", not_built),
      main_thread("open_pro_window", not_built, arg<Uuid>("owner"), arg<Pending<"ProReason">>("reason"),
                  calling_window),
      main_thread("open_settings_window", not_built),
      main_thread("present_auxiliary_window", not_built, calling_window),
      main_thread("present_workspace_window", not_built, calling_window),
      main_thread("pro_dialog_closed", not_built, arg<bool>("restore"), calling_window),
      main_thread("reveal_auxiliary_window", not_built, calling_window),
      main_thread("reveal_workspace_window", not_built, calling_window),
      main_thread("set_workspace_focus_appearance", not_built, arg<bool>("blur"), calling_window),
      main_thread("set_workspace_focus_mode", not_built, arg<bool>("active"),
                  arg<Pending<"WindowGeometry">>("geometry"), arg<bool>("blur"), calling_window),
      main_thread("set_workspace_focus_theme", not_built, arg<bool>("dark"), calling_window),
      main_thread("set_workspace_menu_authenticated", not_built, arg<bool>("authenticated"), calling_window),
      task("store_review_record_session", not_built),
      task("store_review_request", not_built),
      task("store_review_status", not_built),
      main_thread("take_pro_request", not_built, calling_window),
      task("toggle_workspace_pin", not_built),
      main_thread("toggle_workspace_window", not_built),
  };
}

}  // namespace

// Gives a view, not a copy, so callers can keep the span and pointers to its rows. Repeated calls
// return the same rows.
std::span<const Command> command_table() {
  // A function-local static is initialised once, on the first call, even when several threads
  // arrive together. The vector is allocated with new and deliberately never deleted: no static
  // destructor frees it, so spans handed out earlier stay valid while the process shuts down. The
  // const pointee keeps the vector from growing, which would move the rows and leave those spans
  // dangling.
  static const auto* table = new std::vector<Command>(make_table());
  return *table;
}

}  // namespace kestro::app
