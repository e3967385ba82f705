// Requests for the upgrade dialog, which the workspace draws in window "main" but any window may
// ask for. One slot holds the pending request: open_pro_window fills it (a newer request replaces
// an older one that was not taken), steps Settings aside and brings the workspace forward with
// "pro-requested"; the workspace takes the request once with take_pro_request and reports the
// dialog's end with pro_dialog_closed, which may bring Settings back. The slot is never written
// to disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/record.h"
#include "src/windows/windows_context.h"

namespace kestro::windows {

inline constexpr std::string_view kProRequestedEvent = "pro-requested";

enum class ProReason { kUpgrade, kCredits, kWelcome };

struct ProRequest {
  // The account the request is for, as lower-case hyphenated UUID text.
  std::string owner;
  ProReason reason = ProReason::kUpgrade;
  static constexpr auto describe() {
    return json::record("ProRequest", json::field(&ProRequest::owner, "owner"),
                        json::field(&ProRequest::reason, "reason"));
  }
};

// Main thread. Stores the request; then, when "main" exists, steps Settings aside (remembering
// whether `caller` is Settings), shows and focuses "main" and emits "pro-requested". Without
// "main" the request waits for the next workspace. A failing step is the reply; the request stays
// stored.
Status open_pro_window(const WindowsContext& context, codec::Uuid owner, ProReason reason, std::string_view caller);

// The pending request, leaving the slot empty; only "main" may take it (kInvalidWindow).
Result<std::optional<ProRequest>> take_pro_request(std::string_view caller);

// Main thread. The dialog closed: the step-aside ends, bringing Settings back with `restore`.
// Only "main" may say so (kInvalidWindow).
Status pro_dialog_closed(const WindowsContext& context, bool restore, std::string_view caller);

}  // namespace kestro::windows

template <>
struct kestro::json::Describe<kestro::windows::ProReason> {
  static constexpr auto describe() {
    using R = kestro::windows::ProReason;
    return json::enumeration("ProReason", json::named(R::kUpgrade, "upgrade"), json::named(R::kCredits, "credits"),
                             json::named(R::kWelcome, "welcome"));
  }
};
