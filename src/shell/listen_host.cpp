/*
 * Answers what a Listen start asks of the application by forwarding to the platform, context,
 * onboarding and voice areas with the handles this object holds. Only the resource lookup does
 * work of its own, on the file system.
 */
#include "src/shell/listen_host.h"

#include <system_error>
#include <utility>

#include "src/context/project_context_store.h"
#include "src/voice/session/audio_run.h"
#include "src/voice/session/transcription.h"
#include "src/voice/demo/demo.h"

namespace kestro::app {

asio::awaitable<Result<std::string>> AppListenStartHost::account_user_id() {
  return platform::account_session(platform_);
}

Status AppListenStartHost::demo_scenario(const codec::Uuid& owner, std::string_view project_id,
                                         std::string_view scenario_id) {
  // The scenario found is discarded: the lookup serves as a check, and its error is the answer.
  KESTRO_TRY(voice::scenario(demo_.get(), owner, project_id, scenario_id));
  return {};
}

Result<std::string> AppListenStartHost::stored_mode(std::string_view project_id) {
  const auto stored = KESTRO_TRY(context::project_context::read_context(data_directory_, project_id));
  // Goes through the JSON form to get the mode's text; a mode that is not written as a string
  // gives an empty one.
  json::Value mode = json::to_value(stored.mode);
  return mode.is_string() ? mode.get<std::string>() : std::string();
}

asio::awaitable<Result<std::optional<std::string>>> AppListenStartHost::recognition_language(std::string project_id) {
  auto resolving = context::effective_project_context(contexts_, std::move(project_id));
  auto resolved = co_await std::move(resolving);
  const auto effective = KESTRO_CO_TRY(std::move(resolved));
  co_return voice::transcription::recognition_language(effective.context.language);
}

Result<std::filesystem::path> AppListenStartHost::resource(std::string_view relative) {
  std::error_code error;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return Err("the program's folder cannot be read: " + error.message());
  // The build tree keeps resources beside the program; an installed program finds them in
  // share/kestro beside its bin folder.
  const std::filesystem::path beside = program.parent_path() / "resources" / std::filesystem::path(relative);
  // For /opt/k/bin/app and "a.bin" this tries /opt/k/bin/resources/a.bin, then gives
  // /opt/k/share/kestro/a.bin. The second path is returned unchecked, so a caller can receive one
  // that does not exist.
  if (std::filesystem::exists(beside, error)) return beside;
  return program.parent_path().parent_path() / "share" / "kestro" / std::filesystem::path(relative);
}

void AppListenStartHost::remember_system_audio_request() {
  (void)windows::onboarding::remember_system_audio_request(onboarding_);
}

Result<voice::SystemAudioStream> AppListenStartHost::start_capture() { return voice::SystemAudioStream::start(); }

asio::awaitable<void> AppListenStartHost::run_transcription(voice::ListenContext context, voice::LiveRun run) {
  return voice::run_transcription(std::move(context), std::move(run));
}

}  // namespace kestro::app
