#include "src/windows/pro_requests.h"

#include <mutex>
#include <utility>

#include "src/names/names.h"
#include "src/windows/auxiliary_windows.h"
#include "src/windows/errors.h"
#include "src/windows/settings_aside.h"

namespace kestro::windows {
namespace {

std::mutex pro_request_mutex;  // guards pro_request
std::optional<ProRequest> pro_request;

}  // namespace

Status open_pro_window(const WindowsContext& context, codec::Uuid owner, ProReason reason, std::string_view caller) {
  {
    std::lock_guard lock(pro_request_mutex);
    pro_request = ProRequest{owner.to_string(), reason};
  }
  auto workspace = context.desktop().window(names::kMainWindow);
  if (!workspace) return {};
  KESTRO_TRY(settings_aside::step_aside(context, caller == kSettingsWindow));
  KESTRO_TRY(activate_auxiliary_window(*workspace));
  return context.desktop().emit(kProRequestedEvent, nullptr);
}

Result<std::optional<ProRequest>> take_pro_request(std::string_view caller) {
  if (caller != names::kMainWindow) return Err(kInvalidWindow);
  std::lock_guard lock(pro_request_mutex);
  return std::exchange(pro_request, std::nullopt);
}

Status pro_dialog_closed(const WindowsContext& context, bool restore, std::string_view caller) {
  if (caller != names::kMainWindow) return Err(kInvalidWindow);
  return settings_aside::dialog_closed(context, restore);
}

}  // namespace kestro::windows
