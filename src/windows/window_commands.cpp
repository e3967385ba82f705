#include "src/windows/window_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec/uuid.h"
#include "src/windows/focus_mode.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows {

std::vector<app::Command> commands(WindowsContext context) {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  return {
      task("account_open_billing", not_built, arg<Uuid>("owner"), arg<Pending<"BillingAction">>("action"),
           optional<Text>("priceId"), optional<std::uint32_t>("expectedTotal"), optional<Uuid>("activationId")),
      task("debug_reset_onboarding", not_built),
      task("debug_store_review_present", not_built, calling_window),
      main_thread(
          "fade_workspace_window",
          [context](bool visible, std::uint32_t duration_ms, const app::CallingWindow& caller) {
            return focus_mode::fade_workspace_window(context, caller.label, visible, duration_ms);
          },
          arg<bool>("visible"), arg<std::uint32_t>("durationMs"), calling_window),
      main_thread("get_workspace_focus_mode",
                  [context] { return Result<bool>(focus_mode::get_workspace_focus_mode(context)); }),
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
      main_thread(
          "present_workspace_window",
          [context](const app::CallingWindow& caller) { return present_workspace_window(context, caller.label); },
          calling_window),
      main_thread("pro_dialog_closed", not_built, arg<bool>("restore"), calling_window),
      main_thread("reveal_auxiliary_window", not_built, calling_window),
      main_thread(
          "reveal_workspace_window", [](const app::CallingWindow& caller) { return reveal_workspace_window(caller.label); },
          calling_window),
      main_thread(
          "set_workspace_focus_appearance",
          [context](bool blur, const app::CallingWindow& caller) {
            return focus_mode::set_workspace_focus_appearance(context, caller.label, blur);
          },
          arg<bool>("blur"), calling_window),
      main_thread(
          "set_workspace_focus_mode",
          [context](bool active, const settings::WindowGeometry& geometry, bool blur, const app::CallingWindow& caller) {
            return focus_mode::set_workspace_focus_mode(context, caller.label, active, geometry, blur);
          },
          arg<bool>("active"), arg<settings::WindowGeometry>("geometry"), arg<bool>("blur"), calling_window),
      main_thread(
          "set_workspace_focus_theme",
          [context](bool dark, const app::CallingWindow& caller) {
            return focus_mode::set_workspace_focus_theme(context, caller.label, dark);
          },
          arg<bool>("dark"), calling_window),
      main_thread("set_workspace_menu_authenticated", not_built, arg<bool>("authenticated"), calling_window),
      task("store_review_record_session", not_built),
      task("store_review_request", not_built),
      task("store_review_status", not_built),
      main_thread("take_pro_request", not_built, calling_window),
      task("toggle_workspace_pin", [context] { return toggle_workspace_pin(context); }),
      main_thread("toggle_workspace_window", [context] { return toggle_workspace_window(context); }),
  };
}

}  // namespace kestro::windows
