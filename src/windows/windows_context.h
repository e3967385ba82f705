// What the window code works with: the desktop, the settings file's owner, Focus Mode (through
// the appearance context) and the workspace's own state. Built by the windows component over what
// it owns.
#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "src/appearance/appearance.h"
#include "base/async/task_scope.h"
#include "src/host/desktop.h"
#include "src/windows/menu_host.h"
#include "src/windows/onboarding.h"
#include "src/windows/window_flows.h"

namespace kestro::windows {

// State of the workspace window shared by start-up, the event handlers, the menus and the
// commands. Read and written with sequentially consistent ordering; any thread.
class WorkspaceState {
 public:
  // The front end signalled the workspace's first render (set once, by the first
  // present_workspace_window from "main").
  std::atomic<bool> presented{false};
  // The start-up fallback fired (claimed once, by the fallback). The workspace may be shown once
  // either flag is set; until then every request to show it changes nothing.
  std::atomic<bool> fallback_shown{false};

  // The first presentation could not show the window: the fallback still shows it.
  std::atomic<bool> first_show_failed{false};

  bool may_be_shown() const { return presented.load() || fallback_shown.load(); }
  // The workspace reports a signed-in account; the application menu offers Settings while set.
  std::atomic<bool> menu_authenticated{false};
  // Claimed once, by the workspace's first render or by setup's fallback, to start the OCR
  // warm-up.
  std::atomic<bool> text_recognition_warm_up{false};
};

struct WindowsContext {
  app::AppearanceContext appearance;
  std::shared_ptr<WorkspaceState> workspace;
  // Schedules the warm-up of text recognition, which the workspace's first render starts.
  std::function<void()> warm_up_text_recognition;
  // What the menus ask of the application.
  std::shared_ptr<MenuHost> menus;
  // onboarding.json, its state object and the permission checks.
  OnboardingContext onboarding;
  // Where the window code's background work runs (the frame saves of Focus Mode); closed at exit.
  std::shared_ptr<async::TaskScope> background;
  // The upgrade-dialog request, the Settings step-aside and the auxiliary windows' creation.
  std::shared_ptr<WindowFlows> flows;

  host::Desktop& desktop() const { return *appearance.desktop; }
};

}  // namespace kestro::windows
