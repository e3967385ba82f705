#include "src/windows/window_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec/uuid.h"
#include "src/windows/auxiliary_windows.h"
#include "src/windows/pro_requests.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows {

std::vector<app::Command> commands(WindowsContext context) {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  return {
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
      main_thread("open_about_window", [context] { return open_about_window_inner(context); }),
      main_thread("open_account_settings_window", [context] { return open_settings_window_at(context, true); }),
      main_thread(
          "open_pro_window",
          [context](Uuid owner, ProReason reason, const app::CallingWindow& caller) {
            return open_pro_window(context, owner, reason, caller.label);
          },
          arg<Uuid>("owner"), arg<ProReason>("reason"), calling_window),
      main_thread("open_settings_window", [context] { return open_settings_window_at(context, false); }),
      main_thread(
          "present_auxiliary_window",
          [context](const app::CallingWindow& caller) { return present_auxiliary_window(context, caller.label); },
          calling_window),
      main_thread(
          "present_workspace_window",
          [context](const app::CallingWindow& caller) { return present_workspace_window(context, caller.label); },
          calling_window),
      main_thread(
          "pro_dialog_closed",
          [context](bool restore, const app::CallingWindow& caller) {
            return pro_dialog_closed(context, restore, caller.label);
          },
          arg<bool>("restore"), calling_window),
      main_thread(
          "reveal_auxiliary_window",
          [](const app::CallingWindow& caller) { return reveal_auxiliary_window(caller.label); }, calling_window),
      main_thread(
          "reveal_workspace_window", [](const app::CallingWindow& caller) { return reveal_workspace_window(caller.label); },
          calling_window),
      main_thread("set_workspace_focus_appearance", not_built, arg<bool>("blur"), calling_window),
      main_thread("set_workspace_focus_mode", not_built, arg<bool>("active"),
                  arg<Pending<"WindowGeometry">>("geometry"), arg<bool>("blur"), calling_window),
      main_thread("set_workspace_focus_theme", not_built, arg<bool>("dark"), calling_window),
      main_thread("set_workspace_menu_authenticated", not_built, arg<bool>("authenticated"), calling_window),
      task("store_review_record_session", not_built),
      task("store_review_request", not_built),
      task("store_review_status", not_built),
      main_thread(
          "take_pro_request", [](const app::CallingWindow& caller) { return take_pro_request(caller.label); },
          calling_window),
      task("toggle_workspace_pin", not_built),
      main_thread("toggle_workspace_window", [context] { return toggle_workspace_window(context); }),
  };
}

}  // namespace kestro::windows
