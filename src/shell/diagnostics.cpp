/*
 * Gathers what the process can tell about itself (uname, /etc/os-release, the CPU affinity mask,
 * clock readings, the attached stores) into JSON for error events and the front end, and runs the
 * hang watchdog's thread. The state record copies the attached values under the mutex and takes
 * its clock readings afterwards; the snapshot wraps that record with breadcrumbs and system
 * contexts. Setup attaches the stores and fixes the origins before it starts the thread. From then
 * on HangWatchdog and the thread share one AppWatchdogHost, whose stop flag and wake-up let the
 * exit end the loop and join it.
 */
#include "src/shell/diagnostics.h"

#include <sched.h>
#include <sys/utsname.h>

#include <fstream>
#include <utility>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/async/thread.h"
#include "base/core/thread_mutex.h"
#include "framework/backend.h"
#include "src/appconfig/app_config.h"
#include "src/deployment/deployment.h"
#include "src/names/version.h"
#include "src/shell/process_modes.h"
#include "src/settings/settings_document.h"
#include "src/storage/local_storage.h"
#include "src/telemetry/production.h"
#include "src/telemetry/reporting.h"
#include "src/telemetry/sentry_client.h"
#include "src/telemetry/watchdog.h"
#include "src/settings/focus_mode_settings.h"

namespace kestro::telemetry {
namespace {

// Rounds down, so 1.9 s gives 1. The sign is tested first because a negative count cast to
// unsigned would become a huge number.
std::uint64_t whole_seconds(std::chrono::nanoseconds span) {
  if (span.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

// Counts the CPUs the calling thread may run on, which can be fewer than the machine has. Null
// when the mask cannot be read, for instance because the kernel's mask does not fit cpu_set_t.
json::Value logical_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return nullptr;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return nullptr;
  return static_cast<std::uint64_t>(count);
}

// A value of /etc/os-release ("VERSION_ID"), without quotes.
std::optional<std::string> os_release_value(std::string_view key) {
  std::ifstream file("/etc/os-release");
  std::string line;
  while (std::getline(file, line)) {
    // The '=' must follow the key directly: "ID" matches neither "ID_LIKE=debian" nor
    // "VERSION_ID=...". The size test comes first, so that line[key.size()] is inside the line.
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=') continue;
    std::string value = line.substr(key.size() + 1);
    // Strips one pair of equal quotes: "24.04" in quotes becomes 24.04. The length test keeps a
    // lone quote character from counting as both ends.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return std::nullopt;
}

// Null when uname fails. A key missing from /etc/os-release, or a missing file, only leaves its
// member out.
json::Value os_context() {
  utsname system{};
  if (uname(&system) != 0) return nullptr;
  json::Value os = json::Value::object();
  os["type"] = "os";
  os["name"] = "Linux";
  if (auto version = os_release_value("VERSION_ID")) os["version"] = *version;
  if (auto distribution = os_release_value("ID")) os["build"] = *distribution;
  os["kernel_version"] = system.release;
  return os;
}

json::Value device_context() {
  json::Value device = json::Value::object();
  device["type"] = "device";
  utsname system{};
  if (uname(&system) == 0) device["arch"] = system.machine;
  return device;
}

// The compiler and runtime this build was made with, under the runtime's name.
std::pair<std::string, json::Value> runtime_context() {
#if defined(__clang__)
  const std::string name = "clang";
  const std::string version = __clang_version__;
#else
  const std::string name = "gcc";
  const std::string version = __VERSION__;
#endif
  json::Value runtime = json::Value::object();
  runtime["type"] = "runtime";
  runtime["name"] = name;
  runtime["version"] = version;
  // The name is returned beside the object because snapshot() uses it as the context's key.
  return {name, std::move(runtime)};
}

}  // namespace

std::optional<std::string> webview_engine_version() { return framework::web_engine_version(); }

Diagnostics::Diagnostics() : Diagnostics(Sources{}) {}

Diagnostics::Diagnostics(Sources sources) : sources_(std::move(sources)) {}

void Diagnostics::attach(std::shared_ptr<settings::SettingsStore> settings,
                         std::shared_ptr<settings::FocusModeState> focus_mode) {
  ThreadLock lock(mutex_);
  if (attached_) return;
  // A flag of its own, not a test of the pointers, makes the first call final even when it passed
  // null.
  attached_ = true;
  settings_ = std::move(settings);
  focus_mode_ = std::move(focus_mode);
}

void Diagnostics::touch_origins() { (void)origins(); }

// Whichever caller comes first fixes the origins; later calls return the same pair. The two come
// from different readings, so uptime must be compared with monotonic() and launch with
// time_with_sleep().
Diagnostics::Origins Diagnostics::origins() {
  const auto monotonic = sources_.clock->monotonic();
  ThreadLock lock(mutex_);
  if (!uptime_origin_) uptime_origin_ = monotonic;
  if (!launch_origin_) launch_origin_ = time_with_sleep(*sources_.clock);
  return {*uptime_origin_, *launch_origin_};
}

std::optional<std::string> Diagnostics::webview() {
  {
    ThreadLock lock(mutex_);
    if (webview_) return *webview_;
  }
  // Asked with the mutex released, so the source never runs under it. Two threads that come first
  // together may both ask; the answer stored first stays.
  auto version = sources_.webview_version ? sources_.webview_version() : std::nullopt;
  ThreadLock lock(mutex_);
  // The outer optional says whether the question was asked, the inner one whether there was an
  // answer, so an unknown version is remembered too.
  if (!webview_) webview_ = std::move(version);
  return *webview_;
}

std::uint64_t Diagnostics::uptime_seconds() {
  // The origin is fixed before the clock is read again; the very first call therefore gives about
  // zero.
  const Origins origin = origins();
  return whole_seconds(sources_.clock->monotonic() - origin.uptime);
}

AppState Diagnostics::app_state() {
  settings::SettingsState document;
  bool focus_mode = false;
  {
    // This block must close before origins() and webview() are called, since both take the same
    // mutex.
    ThreadLock lock(mutex_);
    if (settings_) document = settings_->snapshot();
    if (focus_mode_) focus_mode = focus_mode_->active();
  }
  const Origins origin = origins();
  const SleepCountingTime now = time_with_sleep(*sources_.clock);
  // Joins both parts before subtracting: from 90 s + 700000000 ns to 100 s + 200000000 ns is 9.5
  // s, reported as 9, where the seconds alone would give 10.
  const auto span = [](SleepCountingTime reading) {
    return std::chrono::nanoseconds(std::chrono::seconds(reading.seconds)) +
           std::chrono::nanoseconds(reading.nanoseconds);
  };
  // A reading earlier than the launch origin counts as no time at all.
  const std::uint64_t since_launch = whole_seconds(span(now) - span(origin.launch));

  AppState state;
  state.webview = webview();
  state.stealth_mode = document.application.stealth_mode.value_or(false);
  state.theme = document.application.theme;
  state.language = document.application.language;
  state.focus_mode = focus_mode;
  state.screen_permission = sources_.screen_permission && sources_.screen_permission() ? "granted" : "unknown";
  state.uptime_seconds = whole_seconds(sources_.clock->monotonic() - origin.uptime);
  state.since_launch_seconds = since_launch;
  return state;
}

json::Value Diagnostics::snapshot() {
  json::Value crumbs = json::Value::array();
  for (const Breadcrumb& crumb : breadcrumbs()) crumbs.push_back(to_json(crumb));
  const auto installation = sources_.installation_id ? sources_.installation_id() : std::nullopt;

  json::Value contexts = json::Value::object();
  contexts["os"] = os_context();
  contexts["device"] = device_context();
  // This is the compiler's context from above, not production::runtime_context().
  auto [runtime_name, runtime] = runtime_context();
  contexts[runtime_name] = std::move(runtime);
  contexts["app_diagnostics"] = json::Value{{"logicalCpus", logical_cpus()}, {"uptimeSeconds", uptime_seconds()}};
  contexts["app_state"] = json::to_value(app_state());

  json::Value snapshot = json::Value::object();
  snapshot["breadcrumbs"] = std::move(crumbs);
  // The id is an explicit null until an installation id is there.
  snapshot["user"] = json::Value{{"id", installation ? json::Value(*installation) : json::Value(nullptr)}};
  snapshot["contexts"] = std::move(contexts);
  return snapshot;
}

namespace {

// Replaces the installation id source only; the clock, webview version and permission check keep
// the defaults of Sources.
Diagnostics::Sources application_sources() {
  Diagnostics::Sources sources;
  sources.installation_id = production::installation_id;
  return sources;
}

}  // namespace

DiagnosticsComponent::DiagnosticsComponent() : diagnostics_(std::make_shared<Diagnostics>(application_sources())) {}

void DiagnosticsComponent::provide_app_state() const {
  set_app_state_provider([diagnostics = diagnostics_] { return json::to_value(diagnostics->app_state()); });
}

namespace production {

namespace {

// The watchdog's view of the running application. The watchdog thread owns it.
class AppWatchdogHost final : public WatchdogHost {
 public:
  explicit AppWatchdogHost(std::shared_ptr<framework::App> app) : app_(std::move(app)) {}

  // Exit: every park returns at once and nothing more reaches the application, so the loop ends
  // after the cycle it is in.
  void stop() {
    // The flag is set outside the mutex, but wake() then sets woken_ under it, so a park cannot
    // miss the stop between its check and its wait.
    stopping_.store(true);
    wake();
  }

  // Ends a park early; a wake with no park running makes the next park return at once.
  void wake() {
    {
      ThreadLock lock(mutex_);
      woken_ = true;
    }
    changed_.notify_all();
  }

  // Call it on the watchdog thread once its loop has returned: app_ has no lock, and the calls
  // that use it do not test it for null. Without it, the application would live as long as the
  // host.
  void drop_app() { app_.reset(); }

  bool post_to_main(std::function<void()> task) override {
    return !stopping_.load() && app_->post_to_main(std::move(task)).ok();
  }
  bool webview_exists(std::string_view label) override { return !stopping_.load() && app_->has_window(label); }
  bool emit_probe(std::string_view label) override {
    return !stopping_.load() && app_->emit_to(std::string(label), std::string(kHeartbeatProbeEvent), nullptr).ok();
  }
  void park(std::chrono::nanoseconds duration) override {
    // Fixed once, so a spurious wake-up goes back to waiting for the time left, not for the full
    // duration.
    const auto deadline = std::chrono::steady_clock::now() + duration;
    ThreadLock lock(mutex_);
    while (!woken_ && !stopping_.load()) {
      if (!lock.wait_until(changed_, deadline)) break;
    }
    // Uses up the wake, so that one wake ends one park; stopping_ is never cleared and ends them
    // all.
    woken_ = false;
  }
  // Unlike park(), this runs its full length whatever wake() or stop() do, and stop() waits for it
  // in the join.
  void sleep(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
  bool await_reply(MainThreadReply& reply, std::chrono::nanoseconds limit) override { return reply.wait(limit); }
  Result<json::Value> main_thread_stack() override { return telemetry::main_thread_stack(); }
  std::uint64_t process_uptime_ms() override { return milliseconds_since_process_start(); }
  std::string last_startup_step() override { return telemetry::last_startup_step(); }

 private:
  std::shared_ptr<framework::App> app_;
  std::atomic<bool> stopping_{false};
  ThreadMutex mutex_;
  std::condition_variable changed_;
  bool woken_ KESTRO_GUARDED_BY(mutex_) = false;
};

}  // namespace

// Within production this name hides the compiler's runtime_context() above; watchdog() gets this
// one.
json::Value runtime_context() {
  return json::Value{{"logicalCpus", logical_cpus()}, {"version", std::string(names::kVersion)}};
}

HangWatchdog::HangWatchdog() = default;

HangWatchdog::~HangWatchdog() { stop(); }

Status HangWatchdog::start(framework::App& app) {
  ThreadLock lock(mutex_);
  if (started_) return {};
  // Stays set after stop(), so a stopped watchdog is not started again.
  started_ = true;
  // shared_from_this() needs an application already held by a shared_ptr. The thread's lambda
  // holds the host in turn, so both outlive the loop.
  auto host = std::make_shared<AppWatchdogHost>(app.shared_from_this());
  auto thread = async::start_thread(kWatchdogThreadName, [host] {
    Watchdog watchdog(*host, heartbeats(), time::system_clock());
    watchdog.run();
    // The event loop has ended: let the application go.
    host->drop_app();
  });
  if (!thread.ok()) return Err(kCouldNotStartWatchdog);
  // Registered only once the thread runs; after a failed start host_ stays empty and stop() has
  // nothing to do.
  heartbeats().set_watchdog([host] { host->wake(); });
  host_ = host;
  thread_ = std::move(thread).value();
  return {};
}

void HangWatchdog::stop() {
  std::shared_ptr<WatchdogHost> host;
  async::OsThread thread;
  {
    // Both are moved out under the lock and joined without it. The moved-from host_ is null, which
    // is how a second stop() knows to return.
    ThreadLock lock(mutex_);
    host = std::move(host_);
    thread = std::move(thread_);
  }
  if (!host) return;
  // The empty callback replaces the one holding the host, so later heartbeats no longer reach it.
  heartbeats().set_watchdog([] {});
  // The header can only name the base class; start() stores nothing but an AppWatchdogHost, which
  // makes the cast valid.
  static_cast<AppWatchdogHost&>(*host).stop();
  if (thread.joinable()) thread.join();
}

Status watchdog(framework::App& app, Diagnostics& diagnostics, const std::filesystem::path& data_directory,
                std::shared_ptr<settings::SettingsStore> settings, std::shared_ptr<settings::FocusModeState> focus_mode,
                const WatchdogStarter& start) {
  // Attached before the thread starts, so that a report made from then on finds the real settings
  // and fixed origins.
  diagnostics.attach(std::move(settings), std::move(focus_mode));
  diagnostics.touch_origins();
  // May be null or lack either interface; the dynamic_casts below then give null. The result of
  // establishing the id is dropped, so setup goes on without one.
  std::shared_ptr<ReportingClient> client = current_client();
  (void)establish_installation_id(data_directory, dynamic_cast<ReporterScope*>(client.get()),
                                  storage::create_new_atomic);
  // A failed start returns here, before the "runtime" context is set.
  KESTRO_TRY(start(app));
  if (auto* sentry = dynamic_cast<SentryClient*>(client.get())) sentry->set_context("runtime", runtime_context());
  return {};
}

json::Value telemetry_configuration() {
  json::Value reply = json::Value::object();
  // A constant: it does not tell whether a reporting client is active.
  reply["enabled"] = true;
  reply["release"] = release();
  reply["environment"] = kEnvironment;
  reply["dsn"] = std::string(appconfig::deployment().error_reporting_dsn);
  reply["os"] = std::string(kOs);
  reply["arch"] = std::string(kArch);
  reply["distribution"] = std::string(kDistribution);
  return reply;
}

}  // namespace production

}  // namespace kestro::telemetry
