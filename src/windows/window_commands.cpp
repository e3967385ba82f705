/*
 * Builds the table that binds each command name to a handler, its named arguments and, where the
 * handler needs it, the calling window. Handlers mostly forward to the function that does the
 * work, adding the context and the caller's label. Entries are registered through either task or
 * main_thread, which is part of each command's contract. The descriptors after a handler follow
 * the order of its parameters, with calling_window last.
 */
#include "src/windows/window_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec/uuid.h"
#include "src/windows/auxiliary_windows.h"
#include "src/windows/focus_mode.h"
#include "src/windows/menu_bar.h"
#include "src/windows/onboarding.h"
#include "src/windows/pro_requests.h"
#include "src/windows/store_review.h"
#include "src/windows/workspace_window.h"

namespace kestro::windows {

// The context is taken by value and the lambdas copy it, because they run after this function has
// returned and a reference to the parameter would dangle. The copies still share one state, since
// the workspace record, the flows and the background scope are held by shared pointers. Handlers
// that need only onboarding capture just that part.
std::vector<app::Command> commands(WindowsContext context) {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  // The quoted argument names are what callers send, so durationMs stays as it is even if the C++
  // parameter is renamed. Some entries share a body: store_review_record_session gives the same
  // reply as store_review_status, and the two commands that open Settings differ only in the flag
  // they pass.
  return {
      task("debug_reset_onboarding", onboarding::debug_reset),
      task("debug_store_review_present", [](const app::CallingWindow&) { return store_review::debug_present(); },
           calling_window),
      main_thread(
          "fade_workspace_window",
          [context](bool visible, std::uint32_t duration_ms, const app::CallingWindow& caller) {
            // The label moves ahead of the decoded arguments here. A bool and an integer convert
            // implicitly, so take care to keep visible and duration_ms in this order.
            return focus_mode::fade_workspace_window(context, caller.label, visible, duration_ms);
          },
          arg<bool>("visible"), arg<std::uint32_t>("durationMs"), calling_window),
      main_thread("get_workspace_focus_mode",
                  [context] { return Result<bool>(focus_mode::get_workspace_focus_mode(context)); }),
      task("onboarding_complete", [onboarding = context.onboarding] { return onboarding::complete_command(onboarding); }),
      task(
          "onboarding_navigate",
          [onboarding = context.onboarding](std::uint8_t step, bool deferred) {
            // step is decoded as an 8-bit unsigned number, so it can hold 0 to 255; whether such a
            // step exists is not decided here.
            return onboarding::navigate_command(onboarding, step, deferred);
          },
          arg<std::uint8_t>("step"), arg<bool>("deferred")),
      task("onboarding_open_permission", onboarding::open_permission, arg<Permission>("permission")),
      task("onboarding_permissions", [onboarding = context.onboarding] { return onboarding::permissions_command(onboarding); }),
      task("onboarding_progress", [onboarding = context.onboarding] { return onboarding::progress_command(onboarding); }),
      task(
          "onboarding_request_permission",
          [onboarding = context.onboarding](Permission permission) {
            // This needs the captured onboarding context, unlike onboarding_open_permission, which
            // is registered as a plain function and captures nothing.
            return onboarding::request_permission(onboarding, permission);
          },
          arg<Permission>("permission")),
      main_thread("open_about_window", [context] { return open_about_window_inner(context); }),
      main_thread("open_account_settings_window", [context] { return open_settings_window_at(context, true); }),
      main_thread(
          "open_pro_window",
          [context](Uuid owner, ProReason reason, const app::CallingWindow& caller) {
            // owner is typed as a Uuid here, although ProRequest keeps its owner as text.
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
            // The captured context points to the same flows as the copy in every other handler, so
            // records changed by one command are seen by the next.
            return pro_dialog_closed(context, restore, caller.label);
          },
          arg<bool>("restore"), calling_window),
      main_thread(
          "reveal_auxiliary_window",
          [](const app::CallingWindow& caller) { return reveal_auxiliary_window(caller.label); }, calling_window),
      main_thread(
          "reveal_workspace_window", [](const app::CallingWindow& caller) { return reveal_workspace_window(caller.label); },
          calling_window),
      main_thread(
          "set_workspace_focus_appearance",
          [context](bool blur, const app::CallingWindow& caller) {
            // Only the blur is passed; the theme has its own command, so either can change without
            // resending the other.
            return focus_mode::set_workspace_focus_appearance(context, caller.label, blur);
          },
          arg<bool>("blur"), calling_window),
      main_thread(
          "set_workspace_focus_mode",
          [context](bool active, const settings::WindowGeometry& geometry, bool blur, const app::CallingWindow& caller) {
            // geometry is a reference that is good only for this call, so work that outlives it
            // needs a copy, as save_job takes. active and blur are both bools, and swapping them
            // would still compile.
            return focus_mode::set_workspace_focus_mode(context, caller.label, active, geometry, blur);
          },
          arg<bool>("active"), arg<settings::WindowGeometry>("geometry"), arg<bool>("blur"), calling_window),
      main_thread(
          "set_workspace_focus_theme",
          [context](bool dark, const app::CallingWindow& caller) {
            // dark has the opposite sense to the light flag of configure_workspace and must be
            // inverted before it is used as one.
            return focus_mode::set_workspace_focus_theme(context, caller.label, dark);
          },
          arg<bool>("dark"), calling_window),
      main_thread(
          "set_workspace_menu_authenticated",
          [context](bool authenticated, const app::CallingWindow& caller) {
            // The label goes last here, unlike in the focus-mode calls above.
            return set_workspace_menu_authenticated(context, authenticated, caller.label);
          },
          arg<bool>("authenticated"), calling_window),
      task("store_review_record_session", store_review::status),
      task("store_review_request", store_review::request),
      task("store_review_status", store_review::status),
      main_thread(
          "take_pro_request",
          [context](const app::CallingWindow& caller) { return take_pro_request(context, caller.label); },
          calling_window),
      task("toggle_workspace_pin", [context] { return toggle_workspace_pin(context); }),
      main_thread("toggle_workspace_window", [context] { return toggle_workspace_window(context); }),
  };
}

}  // namespace kestro::windows
