// Setup: the start-up that needs a running application, called once by the framework on the main
// thread after the window "main" exists. Each step is announced with a start-up step, so that the
// timings and hang reports name the step that was running:
//
//   setup_watchdog               error reporting's handle on the application
//   setup_platform_store         PlatformStore, CloudActionStore and DemoStore
//   setup_platform_initialize    deep links received at launch, the pending sign-out, the account
//   setup_performance_telemetry  the performance log; the 10 s OCR warm-up fallback
//   setup_settings_load          the stale temporaries of the data and cache folders, cleared in
//                                the shell's background sequence; settings.json (an unusable file
//                                is preserved and replaced)
//   setup_settings_write         only when an old workspace layout was brought to version 3
//   setup_application_settings   theme override and stealth mode
//   setup_workspace_profile      the workspace window's size, position, pin and chrome; the 12 s
//                                fallback that shows it when the front end never does
//
// The two fallbacks wait on the runtime's timers in the windows component's scope
// (Shell::fallbacks), which exit closes.
//   setup_tray                   the menu-bar icon and its menus
//   setup_finished
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "framework/app.h"
#include "src/ai/provider_catalogue.h"
#include "src/capture_answers/ocr_warmup.h"
#include "src/shell/diagnostics.h"
#include "src/windows/workspace_window.h"

namespace kestro::platform {
struct PlatformStoreOptions;
}  // namespace kestro::platform

namespace kestro::app {

inline constexpr std::chrono::milliseconds kOcrWarmupFallbackDelay{10'000};
inline constexpr std::chrono::milliseconds kWorkspaceFallbackDelay{12'000};

// Setup fails with this when the deep-link add-on cannot tell the URLs the program was started
// with.
inline constexpr std::string_view kDeepLinkUnavailable = "DEEP_LINK_UNAVAILABLE";
// The program stops with this when the configuration declares no window "main".
inline constexpr std::string_view kMainWindowMissing = "the workspace window must be configured";

// Logged, and setup goes on.
inline constexpr std::string_view kCouldNotScheduleOcrFallback = "Could not schedule the OCR warm-up fallback: ";
inline constexpr std::string_view kCouldNotScheduleWorkspaceFallback = "Could not schedule the workspace fallback: ";
inline constexpr std::string_view kInvalidSettingsRestored = "Invalid settings restored from defaults; original preserved";

// The dialog after an unusable settings file was replaced; the preserved copy's path follows the
// text after a line break.
inline constexpr std::string_view kSettingsRestoredTitle = "Kestro settings restored";
inline constexpr std::string_view kSettingsRestoredText =
    "Kestro restored default settings because the saved settings could not be read. Your notes are "
    "unchanged. The original settings were preserved at:";

// What setup reaches beyond the application object; the defaults are the real ones.
struct SetupEnvironment {
  // The application data directory.
  std::function<Result<std::filesystem::path>(framework::App&)> data_directory;
  // Starts the hang watchdog's thread (the shell's diagnostics component's).
  std::function<Status(framework::App&)> start_watchdog;

  SetupEnvironment();
};

// Any thread: the OCR warm-up fallback's body. Schedules the warm-up unless the workspace's first
// render claimed it already.
void ocr_warmup_fallback(windows::WorkspaceState& workspace, capture_answers::WarmupWorker& warmup);

// The setup handler. A failure ends start-up: the framework stops the program with its setup
// failure message.
Status setup_app(framework::App& app);
Status setup_app(framework::App& app, const SetupEnvironment& environment);

}  // namespace kestro::app
