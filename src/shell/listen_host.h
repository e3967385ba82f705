// The running application as the Listen start sees it: the signed-in account, the project's
// stored and effective context, the bundled resources, the onboarding record of the system-audio
// request, and the live audio road (the system-audio capture and the audio run).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "src/context/project_context_commands.h"
#include "src/platform/account_commands.h"
#include "src/voice/demo/demo_store.h"
#include "src/voice/session/listen_start.h"
#include "src/windows/onboarding.h"

namespace kestro::app {

class AppListenStartHost final : public voice::ListenStartHost {
 public:
  AppListenStartHost(platform::PlatformContext platform, context::ContextResources contexts,
                     windows::OnboardingContext onboarding, std::filesystem::path data_directory,
                     std::shared_ptr<voice::DemoStore> demo)
      : platform_(std::move(platform)),
        contexts_(std::move(contexts)),
        onboarding_(std::move(onboarding)),
        data_directory_(std::move(data_directory)),
        demo_(std::move(demo)) {}

  asio::awaitable<Result<std::string>> account_user_id() override;
  Status demo_scenario(const codec::Uuid& owner, std::string_view project_id, std::string_view scenario_id) override;
  Result<std::string> stored_mode(std::string_view project_id) override;
  asio::awaitable<Result<std::optional<std::string>>> recognition_language(std::string project_id) override;
  Result<std::filesystem::path> resource(std::string_view relative) override;
  void remember_system_audio_request() override;
  bool live_available() override { return true; }
  Result<voice::SystemAudioStream> start_capture() override;
  asio::awaitable<void> run_transcription(voice::ListenContext context, voice::LiveRun run) override;

 private:
  platform::PlatformContext platform_;
  context::ContextResources contexts_;
  windows::OnboardingContext onboarding_;
  std::filesystem::path data_directory_;
  std::shared_ptr<voice::DemoStore> demo_;
};

}  // namespace kestro::app
