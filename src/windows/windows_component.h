// The windows area of the running application: it owns the workspace's state, the onboarding and
// store-review state objects, what the window flows remember between requests, the taskbar the
// appearance operations use and the scope of the start-up fallbacks, and exports the window
// commands over them.
//
//   auto windows = std::make_shared<windows::WindowsComponent>(std::move(ports), runtime);
//   append(commands, windows->commands());
//
// Its stop closes the fallbacks' scope: a fallback not yet due is dropped, one running ends
// within the exit bound.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/task_scope.h"
#include "src/appearance/appearance.h"
#include "src/commands/component.h"
#include "src/windows/menu_host.h"
#include "src/windows/onboarding.h"
#include "src/windows/onboarding_store.h"
#include "src/windows/store_review.h"
#include "src/windows/window_flows.h"
#include "src/windows/windows_context.h"

namespace kestro::windows {

// What the windows area is handed: the ports it reaches the rest of the application through.
struct WindowsPorts {
  // The desktop, the settings file's owner and Focus Mode (the taskbar is the component's own).
  app::AppearanceContext appearance;
  // Schedules the warm-up of text recognition, which the workspace's first render starts.
  std::function<void()> warm_up_text_recognition;
  // What the menus ask of the application.
  std::shared_ptr<MenuHost> menus;
  // The system's permission checks, for onboarding.
  std::shared_ptr<const PermissionChecks> permissions;
  // The application data directory, which holds onboarding.json.
  std::filesystem::path data_directory;
};

class WindowsComponent final : public app::Component {
 public:
  // A start-up fallback's short body.
  static constexpr std::chrono::milliseconds kExitBound{1'000};

  // `runtime` must outlive the component.
  WindowsComponent(WindowsPorts ports, async::Runtime& runtime);

  // The state objects the application registers.
  const std::shared_ptr<OnboardingStore>& onboarding() const { return onboarding_; }
  const std::shared_ptr<StoreReviewStore>& store_review() const { return store_review_; }
  // The workspace's flags, shared with start-up, the event handlers and the menus.
  const std::shared_ptr<WorkspaceState>& workspace() const { return workspace_; }
  // The taskbar the appearance operations use.
  const std::shared_ptr<app::TaskbarSlot>& taskbar() const { return taskbar_; }
  // The scope the start-up fallbacks wait in.
  async::TaskScope& fallbacks() { return *fallbacks_; }

  // The appearance context, with the component's taskbar.
  app::AppearanceContext appearance() const;
  OnboardingContext onboarding_context() const;
  WindowsContext context() const;

  std::string_view name() const override { return "windows"; }
  std::vector<app::Command> commands() override;
  void stop(std::chrono::milliseconds limit) override;
  std::chrono::milliseconds exit_bound() const override { return kExitBound; }

 private:
  WindowsPorts ports_;
  std::shared_ptr<app::TaskbarSlot> taskbar_ = std::make_shared<app::TaskbarSlot>();
  std::shared_ptr<WorkspaceState> workspace_ = std::make_shared<WorkspaceState>();
  std::shared_ptr<OnboardingStore> onboarding_ = std::make_shared<OnboardingStore>();
  std::shared_ptr<StoreReviewStore> store_review_ = std::make_shared<StoreReviewStore>();
  std::shared_ptr<WindowFlows> flows_ = std::make_shared<WindowFlows>();
  std::shared_ptr<async::TaskScope> fallbacks_;
};

}  // namespace kestro::windows
