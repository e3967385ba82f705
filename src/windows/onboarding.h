// First-run setup: the user's place in the walkthrough, kept in "onboarding.json" in the data
// folder, and the two permissions it asks for (screen capture and system audio).
//
// The file is one compact JSON object {"step","completed","deferred","systemAudioRequested"},
// written whole through the atomic file layer, each write announced with "onboarding-changed".
// A stored step 1 reads as 2. A file that does not parse is set aside as
// "onboarding.json.corrupt-<ms>" and the walkthrough starts over, so a damaged file never keeps
// the user out of the workspace; a file that cannot be read at all is the reply.
//
// This desktop shows no permission prompts: screen capture is "granted" when the X display can
// be reached, and system audio when the audio server can (its request is that same check, and is
// remembered). There is no system settings page for either, so opening it changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/host/desktop.h"
#include "src/windows/onboarding_store.h"

namespace kestro::windows {

inline constexpr std::string_view kOnboardingFile = "onboarding.json";
inline constexpr std::string_view kOnboardingChangedEvent = "onboarding-changed";

struct Progress {
  // 0: the permissions step; 2: the stealth-mode step.
  std::uint8_t step = 0;
  bool completed = false;
  // The user left the walkthrough before the permissions were ready.
  bool deferred = false;
  // Once true, never false again.
  bool system_audio_requested = false;

  bool operator==(const Progress&) const = default;

  static constexpr auto describe() {
    using P = Progress;
    return json::record("Progress", json::field(&P::step, "step"), json::field(&P::completed, "completed"),
                        json::field(&P::deferred, "deferred"),
                        json::field(&P::system_audio_requested, "systemAudioRequested").optional());
  }
};

enum class Permission { kScreen, kSystemAudio };

// The permission checks of the native layer; the shell gives the real ones, tests script them.
// All may block; none runs on the main thread except screen_allowed.
struct PermissionChecks {
  // Whether the screen can be captured now. Never prompts.
  std::function<bool()> screen_allowed;
  // 1 allowed, 0 not allowed, negative: no answer in time.
  std::function<int()> request_screen;
  // Success, or the native layer's error text.
  std::function<Status()> request_system_audio;
  // Whether system audio can be captured now: the audio server answers and its default output has
  // a monitor. Never prompts; blocks while it asks the server.
  std::function<bool()> system_audio_allowed;
};

struct OnboardingContext {
  std::shared_ptr<host::Desktop> desktop;
  std::filesystem::path data_directory;
  std::shared_ptr<OnboardingStore> store;
  std::shared_ptr<const PermissionChecks> permissions;
};

namespace onboarding {

std::filesystem::path path(const OnboardingContext& context);

// The stored progress, or the default one when there is no file (nothing is created) or when the
// file did not parse (it is set aside first); otherwise the system's error text. The caller holds
// the store's lock.
Result<Progress> read(const OnboardingContext& context);

// Writes `progress` and announces it to every window. An announcement that cannot be sent is
// logged: the progress is stored all the same. The caller holds the store's lock.
Status write(const OnboardingContext& context, const Progress& progress);

// Records that system audio was requested: under the lock, writes and announces only when the
// flag was not set yet.
Status remember_system_audio_request(const OnboardingContext& context);

// The commands' bodies.
Result<Progress> progress(const OnboardingContext& context);
Result<Progress> navigate(const OnboardingContext& context, std::uint8_t step, bool deferred);
Result<Progress> complete(const OnboardingContext& context);
Status debug_reset();

// {"screen": "granted" | "unknown", "systemAudio": "granted" | "unknown"}, from the checks alone.
Result<json::Value> permissions(const OnboardingContext& context);
// Runs the native request (and, for system audio, the record of it) on the blocking pool.
asio::awaitable<Status> request_permission(OnboardingContext context, Permission permission);
// The file work of navigate, complete and permissions, on the blocking pool.
asio::awaitable<Result<Progress>> navigate_command(OnboardingContext context, std::uint8_t step, bool deferred);
asio::awaitable<Result<Progress>> complete_command(OnboardingContext context);
// `progress` on the blocking pool (it reads the onboarding file under the store's lock).
asio::awaitable<Result<Progress>> progress_command(OnboardingContext context);
asio::awaitable<Result<json::Value>> permissions_command(OnboardingContext context);
Status open_permission(Permission permission);

}  // namespace onboarding
}  // namespace kestro::windows

template <>
struct kestro::json::Describe<kestro::windows::Permission> {
  static constexpr auto describe() {
    using P = kestro::windows::Permission;
    return json::enumeration("Permission", json::named(P::kScreen, "screen"),
                             json::named(P::kSystemAudio, "systemAudio"));
  }
};
