// What the window flows remember between requests, owned by the windows component and reached
// through WindowsContext::flows: the pending upgrade-dialog request, the Settings window's
// step-aside record and the serialisation of the auxiliary windows' creation. Nothing here is
// written to disk.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "base/core/guarded.h"
#include "base/core/thread_mutex.h"
#include "base/json/record.h"

namespace kestro::windows {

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

namespace settings_aside {

enum class Phase {
  kIdle,
  // Settings was on screen when the dialog opened and was hidden for it.
  kHiddenForDialog,
  // The dialog opened while Settings was being created and had not rendered yet.
  kDialogWhileLoading,
};

struct State {
  Phase phase = Phase::kIdle;
  // In kHiddenForDialog: the dialog was asked for from the Settings window.
  bool from_settings = false;
  // The Settings window was created and its page has not reported its first render.
  bool creating = false;
  // In kDialogWhileLoading: the Settings page rendered while the dialog was up.
  bool rendered_during_dialog = false;
  bool operator==(const State&) const = default;
};

}  // namespace settings_aside

class WindowFlows {
 public:
  // The upgrade-dialog request waiting for the workspace: a newer one replaces an older one that
  // was not taken.
  Guarded<std::optional<ProRequest>> pro_request;
  // The Settings window's step-aside while the upgrade dialog is up.
  Guarded<settings_aside::State> settings_aside;
  // Held for one present-or-create of Settings or About, so that two requests never create the
  // same window twice.
  ThreadMutex creation;
};

}  // namespace kestro::windows

template <>
struct kestro::json::Describe<kestro::windows::ProReason> {
  static constexpr auto describe() {
    using R = kestro::windows::ProReason;
    return json::enumeration("ProReason", json::named(R::kUpgrade, "upgrade"), json::named(R::kCredits, "credits"),
                             json::named(R::kWelcome, "welcome"));
  }
};
