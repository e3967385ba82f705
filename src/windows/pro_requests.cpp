/*
 * Passes upgrade requests from any window to the workspace through a single slot. open_pro_window
 * fills the slot and signals "main", which collects the request with take_pro_request and later
 * ends the step-aside through pro_dialog_closed.
 */
#include "src/windows/pro_requests.h"

#include <utility>

#include "src/names/names.h"
#include "src/windows/auxiliary_windows.h"
#include "src/windows/errors.h"
#include "src/windows/settings_aside.h"

namespace kestro::windows {
Status open_pro_window(const WindowsContext& context, codec::Uuid owner, ProReason reason, std::string_view caller) {
  // Stored before anything that can return early, so the request outlasts a missing window or a
  // failed step.
  context.flows->pro_request.change(
      [&](std::optional<ProRequest>& slot) { slot = ProRequest{owner.to_string(), reason}; });
  auto workspace = context.desktop().window(names::kMainWindow);
  if (!workspace) return {};
  KESTRO_TRY(settings_aside::step_aside(context, caller == kSettingsWindow));
  KESTRO_TRY(activate_auxiliary_window(*workspace));
  // The event carries no data; the request itself is fetched from the slot.
  return context.desktop().emit(kProRequestedEvent, nullptr);
}

Result<std::optional<ProRequest>> take_pro_request(const WindowsContext& context, std::string_view caller) {
  if (caller != names::kMainWindow) return Err(kInvalidWindow);
  // Reading and clearing happen in one change, so a second take without a new request gets
  // nullopt.
  return context.flows->pro_request.change(
      [](std::optional<ProRequest>& slot) { return std::exchange(slot, std::nullopt); });
}

Status pro_dialog_closed(const WindowsContext& context, bool restore, std::string_view caller) {
  if (caller != names::kMainWindow) return Err(kInvalidWindow);
  return settings_aside::dialog_closed(context, restore);
}

}  // namespace kestro::windows
