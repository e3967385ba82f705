// Requests for the upgrade dialog, which the workspace draws in window "main" but any window may
// ask for. One slot holds the pending request: open_pro_window fills it (a newer request replaces
// an older one that was not taken), steps Settings aside and brings the workspace forward with
// "pro-requested"; the workspace takes the request once with take_pro_request and reports the
// dialog's end with pro_dialog_closed, which may bring Settings back. The slot is never written
// to disk. The slot is the windows component's (WindowFlows::pro_request).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "src/windows/window_flows.h"
#include "src/windows/windows_context.h"

namespace kestro::windows {

inline constexpr std::string_view kProRequestedEvent = "pro-requested";

// Main thread. Stores the request; then, when "main" exists, steps Settings aside (remembering
// whether `caller` is Settings), shows and focuses "main" and emits "pro-requested". Without
// "main" the request waits for the next workspace. A failing step is the reply; the request stays
// stored.
Status open_pro_window(const WindowsContext& context, codec::Uuid owner, ProReason reason, std::string_view caller);

// The pending request, leaving the slot empty; only "main" may take it (kInvalidWindow).
Result<std::optional<ProRequest>> take_pro_request(const WindowsContext& context, std::string_view caller);

// Main thread. The dialog closed: the step-aside ends, bringing Settings back with `restore`.
// Only "main" may say so (kInvalidWindow).
Status pro_dialog_closed(const WindowsContext& context, bool restore, std::string_view caller);

}  // namespace kestro::windows
