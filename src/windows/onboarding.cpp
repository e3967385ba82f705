#include "src/windows/onboarding.h"

#include <cerrno>
#include <utility>

#include "base/async/task.h"
#include "base/core/whole_file.h"
#include "base/files/local_files.h"
#include "src/telemetry/reporting.h"
#include "src/windows/errors.h"

namespace kestro::windows {
namespace {

// Far above the few dozen bytes the file holds.
constexpr std::size_t kOnboardingReadLimit = 64 * 1024;

constexpr std::uint8_t kPermissionsStep = 0;
constexpr std::uint8_t kStealthStep = 2;
// A step the walkthrough no longer has; it reads as the stealth-mode step.
constexpr std::uint8_t kRetiredStep = 1;

struct PermissionStates {
  std::string screen;
  std::string system_audio;

  static constexpr auto describe() {
    using P = PermissionStates;
    return json::record("Permissions", json::field(&P::screen, "screen"),
                        json::field(&P::system_audio, "systemAudio"));
  }
};

}  // namespace

namespace onboarding {

std::filesystem::path path(const OnboardingContext& context) { return context.data_directory / kOnboardingFile; }

Result<Progress> read(const OnboardingContext& context) {
  const std::filesystem::path file = path(context);
  auto bytes = read_whole_file(file, kOnboardingReadLimit);
  if (!bytes.ok()) {
    if (!bytes.error().refused() && bytes.error().code == ENOENT) return Progress{};
    return Err(std::move(bytes).error().message);
  }
  auto stored = json::from_text<Progress>(*bytes);
  if (!stored.ok()) {
    KESTRO_TRY(files::quarantine(file));
    telemetry::log_error(std::string(kOnboardingSetAside) + stored.error());
    return Progress{};
  }
  Progress progress = std::move(stored).value();
  if (progress.step == kRetiredStep) progress.step = kStealthStep;
  return progress;
}

Status write(const OnboardingContext& context, const Progress& progress) {
  const std::filesystem::path file = path(context);
  const auto parent = files::parent_directory(file);
  if (!parent) return Err(kInvalidOnboardingDirectory);
  KESTRO_TRY(files::make_private_directory(*parent));
  KESTRO_TRY(files::write_atomic(file, json::to_compact(progress)));
  // The progress is stored: the pages read it again at their next start.
  if (Status sent = context.desktop->emit(kOnboardingChangedEvent, json::to_value(progress)); !sent.ok()) {
    telemetry::log_error(std::string(kCouldNotAnnounceOnboarding) + sent.error());
  }
  return {};
}

Status remember_system_audio_request(const OnboardingContext& context) {
  ThreadLock lock(context.store->lock());
  Progress progress = KESTRO_TRY(read(context));
  if (progress.system_audio_requested) return {};
  progress.system_audio_requested = true;
  return write(context, progress);
}

Result<Progress> progress(const OnboardingContext& context) {
  ThreadLock lock(context.store->lock());
  return read(context);
}

Result<Progress> navigate(const OnboardingContext& context, std::uint8_t step, bool deferred) {
  if (step != kPermissionsStep && step != kStealthStep) return Err(kInvalidOnboardingStep);
  ThreadLock lock(context.store->lock());
  Progress progress = KESTRO_TRY(read(context));
  progress.step = step;
  progress.deferred = deferred;
  KESTRO_TRY(write(context, progress));
  return progress;
}

Result<Progress> complete(const OnboardingContext& context) {
  auto permit = context.store->permit().try_acquire();
  if (!permit) return Err(kSetupStillRunning);
  if (!context.permissions->screen_allowed()) return Err(kPermissionsBeforeFinishing);
  // Asked before the lock: it waits for the audio server.
  const bool audio = context.permissions->system_audio_allowed();
  // Read and written under one hold of the lock: a file set aside by the read can then only be
  // the one this completion saw.
  ThreadLock lock(context.store->lock());
  const Progress stored = KESTRO_TRY(read(context));
  if (!stored.completed && !stored.system_audio_requested && !audio) return Err(kPermissionsBeforeFinishing);
  const Progress done{kStealthStep, true, false, true};
  KESTRO_TRY(write(context, done));
  return done;
}

Status debug_reset() { return Err(kOnlyInDebugBuilds); }

Result<json::Value> permissions(const OnboardingContext& context) {
  // Nothing prompts on this desktop, so nothing stored stands for a permission: each is granted
  // while its check passes, and the user is never asked to allow what needs no allowing.
  const bool screen = context.permissions->screen_allowed();
  const bool audio = context.permissions->system_audio_allowed();
  return json::to_value(PermissionStates{screen ? "granted" : "unknown", audio ? "granted" : "unknown"});
}

asio::awaitable<Status> request_permission(OnboardingContext context, Permission permission) {
  std::shared_ptr<const PermissionChecks> checks = context.permissions;
  if (permission == Permission::kScreen) {
    auto ask = [checks] { return checks->request_screen(); };
    auto answered = co_await async::run_blocking(std::move(ask));
    const auto code = KESTRO_CO_TRY(std::move(answered));
    // A refusal is no error: the caller reads the state again.
    if (code < 0) co_return Err(kScreenRequestTimedOut);
    co_return Status{};
  }
  auto ask = [checks, context]() -> Status {
    KESTRO_TRY(checks->request_system_audio());
    return remember_system_audio_request(context);
  };
  auto requested = co_await async::run_blocking(std::move(ask));
  co_return requested;
}

// The commands' file work runs on the blocking pool; each job is built outside its coroutine (see
// the GCC 12 rules in base/async/task.h).
static auto navigate_job(OnboardingContext context, std::uint8_t step, bool deferred) {
  return [context = std::move(context), step, deferred] { return navigate(context, step, deferred); };
}
static auto progress_job(OnboardingContext context) {
  return [context = std::move(context)] { return progress(context); };
}
static auto complete_job(OnboardingContext context) {
  return [context = std::move(context)] { return complete(context); };
}
static auto permissions_job(OnboardingContext context) {
  return [context = std::move(context)] { return permissions(context); };
}

asio::awaitable<Result<Progress>> navigate_command(OnboardingContext context, std::uint8_t step, bool deferred) {
  auto job = navigate_job(context, step, deferred);
  auto navigating = async::run_blocking(std::move(job));
  co_return co_await std::move(navigating);
}

asio::awaitable<Result<Progress>> progress_command(OnboardingContext context) {
  auto job = progress_job(context);
  auto reading = async::run_blocking(std::move(job));
  co_return co_await std::move(reading);
}

asio::awaitable<Result<Progress>> complete_command(OnboardingContext context) {
  auto job = complete_job(context);
  auto completing = async::run_blocking(std::move(job));
  co_return co_await std::move(completing);
}

asio::awaitable<Result<json::Value>> permissions_command(OnboardingContext context) {
  auto job = permissions_job(context);
  auto reading = async::run_blocking(std::move(job));
  co_return co_await std::move(reading);
}

Status open_permission(Permission) { return {}; }

}  // namespace onboarding
}  // namespace kestro::windows
