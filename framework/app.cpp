/*
 * Runs the application's life on the main thread: AppBuilder::build() starts the backend and the
 * plugins, run() creates the windows, turns the GLib loop and takes everything down in order, and
 * a restart replaces the process at the very end. The backend reports window, page and request
 * happenings by label. They become events for handlers and pages, or calls that dispatch() offers
 * to the built-in commands, the plugins and the application's handler. Work from other threads
 * arrives through queue_; windows_ and listeners_ belong to the main thread, while labels_ copies
 * the window labels under a mutex for use elsewhere. Every ordinary way out meets in quit_loop(),
 * whose exiting_ flag lets only the first one count.
 */
#include "framework/app.h"

#include <glib-unix.h>
#include <glib.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "framework/ipc/arguments.h"
#include "framework/main_thread.h"
#include "framework/ipc/origin.h"

namespace kestro::framework {
namespace {


void print_failure(const std::string& text) {
  std::fprintf(stderr, "kestro: %s\n", text.c_str());
  std::fflush(stderr);
}

// The arguments this process was started with, for a restart.
std::vector<std::string> own_arguments() {
  // The kernel ends each argument with a NUL, so "app\0--x\0" gives {"app", "--x"} and an empty
  // argument survives as an empty string. If the file cannot be read, the list is empty.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    const auto end = all.find('\0', start);
    // Without a closing NUL, end is npos and the count is huge; substr cuts it to what is left,
    // and the break below ends the loop before end + 1 wraps to 0.
    args.push_back(all.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return args;
}

// The target of a listener: the label of a window. Any other value, null among them, makes an
// untargeted listener.
struct ListenTarget {
  static Result<std::optional<std::string>> read(const json::Value& value) {
    if (!value.is_string()) return std::optional<std::string>();
    return std::optional<std::string>(value.get<std::string>());
  }
  static Result<std::optional<std::string>> missing() { return std::optional<std::string>(); }
};

// The signals by which the system asks the application to quit.
constexpr std::array<int, 3> kQuitSignals = {SIGTERM, SIGINT, SIGHUP};
using QuitDispositions = std::array<struct sigaction, kQuitSignals.size()>;

// Gives the quit signals their default action (ending the process) and returns what was in force.
QuitDispositions default_quit_dispositions() {
  // Entry i belongs to kQuitSignals[i]. restore_quit_dispositions() relies on the same order, so
  // the two loops must keep walking the same array.
  QuitDispositions previous{};
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) (void)::sigaction(kQuitSignals[i], &action, &previous[i]);
  return previous;
}

void restore_quit_dispositions(const QuitDispositions& previous) {
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) (void)::sigaction(kQuitSignals[i], &previous[i], nullptr);
}

// Ends the process as `signal` itself would have: its default action, so that the parent sees
// the process killed by that signal (a shell reports 128 + the signal's number).
[[noreturn]] void end_by_signal(int signal) {
  // Neither death by a signal nor _Exit flushes stdio, so buffered output would be lost without
  // this.
  std::fflush(nullptr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  // If this thread has the signal blocked, raise() would only leave it pending; unblocking this
  // one signal lets it take effect at once.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  (void)::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  (void)::raise(signal);
  // Reached only if the signal did not end the process. The status follows the shell's convention,
  // so SIGTERM (15) gives 143.
  std::_Exit(128 + signal);
}

constexpr auto kEventName = arg<std::string>("event").with<StringArgument>();

Result<json::Value> flag(Result<bool> value) {
  if (!value.ok()) return Err(std::move(value).error());
  return json::Value(*value);
}

// Success has no value to report, so the page's call resolves with null.
Result<json::Value> done(Status status) {
  if (!status.ok()) return Err(std::move(status).error());
  return json::Value(nullptr);
}

// A page's command on its own window: closing it (a close request, which handlers may prevent),
// moving it from a drag region, naming it (a localized title), locking its size while a
// full-window screen shows, and reading its state (the workspace remembers its geometry). Nothing
// for a command that is none of these.
std::optional<Result<json::Value>> own_window_command(Window& window, std::string_view command,
                                                      const Invocation& call) {
  // An empty optional and an error are different answers: the empty one makes
  // handle_core_command() return false, so that a plugin may still take the command, while an
  // error is sent to the page as a rejection.
  if (command == "close") return done(window.close());
  if (command == "start_dragging") return done(window.start_dragging());
  if (command == "set_title") {
    auto args = decode_arguments(call, arg<std::string>("title"));
    if (!args.ok()) return Err(std::move(args).error());
    return done(window.set_title(std::get<0>(*args)));
  }
  if (command == "set_resizable" || command == "set_maximizable") {
    auto args = decode_arguments(call, arg<bool>("value"));
    if (!args.ok()) return Err(std::move(args).error());
    const bool value = std::get<0>(*args);
    return done(command == "set_resizable" ? window.set_resizable(value) : window.set_maximizable(value));
  }
  if (command == "is_fullscreen") return flag(window.is_fullscreen());
  if (command == "is_maximized") return flag(window.is_maximized());
  if (command == "is_minimized") return flag(window.is_minimized());
  if (command == "is_visible") return flag(window.is_visible());
  if (command == "is_resizable") return flag(window.is_resizable());
  if (command == "is_maximizable") return flag(window.is_maximizable());
  if (command == "scale_factor") {
    const double scale = KESTRO_TRY(window.scale_factor());
    return json::Value(scale);
  }
  if (command == "inner_size") {
    const PhysicalSize size = KESTRO_TRY(window.inner_size());
    json::Value out = json::Value::object();
    out["width"] = size.width;
    out["height"] = size.height;
    return out;
  }
  if (command == "outer_position") {
    const PhysicalPosition position = KESTRO_TRY(window.outer_position());
    json::Value out = json::Value::object();
    out["x"] = position.x;
    out["y"] = position.y;
    return out;
  }
  return std::nullopt;
}

// A payload left out decodes to an empty optional, which the emit commands turn into JSON null.
constexpr auto kPayload = optional<json::Value>("payload");

}  // namespace

// The policy is computed from config_, not from the parameter, which has been moved from by then.
// This needs config_ to be declared before csp_ in the class, because members are initialized in
// declaration order.
App::App(AppConfig config, std::unique_ptr<Backend> backend, std::shared_ptr<StateRegistry> states)
    : config_(std::move(config)),
      csp_(csp_header_value(config_.csp)),
      backend_(std::move(backend)),
      states_(std::move(states)),
      queue_(MainQueue::create()) {}

// loop_ is null when run() was never called or failed before it made the loop.
App::~App() {
  queue_->close();
  if (loop_) g_main_loop_unref(loop_);
}

int App::run() {
  mark_main_thread();
  // started_ is never set back, so a second call fails here without touching the windows or the
  // queue, even after a first run that ended well.
  if (started_) {
    print_failure("the application can run only once");
    return kStartupFailureExitCode;
  }
  started_ = true;

  // A quit request from the system (a logout, `kill`, Ctrl+C in a terminal) takes the way of
  // `exit(0)`: the exit request is heard and the run ends in order, never by the signal's default
  // action. Installed before anything else so that an early request waits for the loop. A further
  // quit signal once the exit is under way ends the process at once (see quit_signal).
  struct QuitSource {
    App* app;
    int signal;
  };
  // The sources keep raw pointers to these elements. The array has a fixed size and lives in
  // run()'s frame, so the addresses hold as long as the sources are removed before run() returns,
  // on the failure path too.
  std::array<QuitSource, kQuitSignals.size()> quit_signals{};
  std::vector<guint> quit_sources;
  for (std::size_t i = 0; i < kQuitSignals.size(); ++i) {
    quit_signals[i] = QuitSource{this, kQuitSignals[i]};
    // GLib calls the function from the main loop, not inside the signal handler, so quit_signal()
    // may run handlers, allocate and take locks.
    quit_sources.push_back(g_unix_signal_add(
        kQuitSignals[i],
        [](gpointer data) -> gboolean {
          const auto* source = static_cast<const QuitSource*>(data);
          source->app->quit_signal(source->signal);
          // The source stays installed because a handler may decline the exit, and the next signal
          // must then be heard as well.
          return G_SOURCE_CONTINUE;
        },
        &quit_signals[i]));
  }
  auto remove_quit_sources = [&quit_sources] {
    for (guint source : quit_sources) g_source_remove(source);
    quit_sources.clear();
  };

  // Takes a half-started application down without ready or exit events. Native windows are
  // collected first and freed only after the maps no longer name them, while the backend still
  // runs; stopping the backend comes last.
  auto fail = [this, &remove_quit_sources](const std::string& text) {
    remove_quit_sources();
    print_failure(text);
    for (auto& [label, window] : windows_) {
      if (auto native = window->release_native()) released_.push_back(std::move(native));
    }
    windows_.clear();
    forget_labels();
    released_.clear();
    queue_->close();
    backend_->stop();
    return kStartupFailureExitCode;
  };

  // The first window that fails ends the startup. Entries with create unset are passed over, and
  // the application can make them later through create_window().
  for (const WindowConfig& window : config_.windows) {
    if (!window.create) continue;
    auto created = create_window(window);
    if (!created.ok()) return fail("could not create window " + window.label + ": " + created.error());
  }
  // Setup runs once the configured windows exist, so it can find them by label, but before the
  // loop turns, so tasks it posts wait until later.
  if (setup_) {
    Status setup = setup_(*this);
    if (!setup.ok()) return fail("setup failed: " + setup.error());
  }

  loop_ = g_main_loop_new(nullptr, FALSE);
  RunEvent ready(RunEventKind::kReady);
  run_event(ready);
  // Setup or a ready handler may already have led to quit_loop(). Quitting a GLib loop before it
  // runs has no lasting effect, since g_main_loop_run() marks it running again, so without this
  // test the process would hang here.
  if (!exiting_) g_main_loop_run(loop_);
  remove_quit_sources();

  // Nobody can decline this event; its result is not looked at. Windows and queue are still in
  // use, so a handler can look a window up or emit to the pages a last time.
  RunEvent exit_event(RunEventKind::kExit);
  run_event(exit_event);
  queue_->close();
  // Windows go away without close requests; their destroyed events are not delivered any more.
  auto windows = std::move(windows_);
  // With the map emptied before the windows are destroyed, a report to destroyed() finds no label
  // and returns early. That is what keeps the handlers quiet and stops a new exit request.
  windows_.clear();
  forget_labels();
  for (auto& [label, window] : windows) {
    if (window->destroyed()) continue;
    (void)window->destroy();
    if (auto native = window->release_native()) released_.push_back(std::move(native));
  }
  // All windows are destroyed before the first native object is freed, and all are freed before
  // the backend stops.
  released_.clear();
  listeners_.clear();
  system_theme_observers_.clear();
  backend_->stop();
  // Returns only when the new program could not be started; exit_code_ is then 1 instead of the
  // code asked for.
  if (restart_) restart_now();
  return exit_code_;
}

void App::restart_now() {
  const auto args = own_arguments();
  // argv only borrows the characters in args, so args must stay unchanged until execv. The list
  // ends with a null pointer, as execv requires.
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // A successful execv discards this process's memory, and unflushed output with it.
  std::fflush(nullptr);
  // Without a given path the running executable itself is started again. The arguments are the old
  // ones in both cases, argv[0] included, even when another executable is named.
  const std::string executable = restart_executable_.value_or("/proc/self/exe");
  execv(executable.c_str(), argv.data());
  print_failure("could not restart: " + std::string(std::strerror(errno)));
  exit_code_ = 1;
}

std::shared_ptr<Window> App::get_window(std::string_view label) const {
  assert_main_thread(kWindowOffMainThread);
  const auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

// Reads the copy of the labels instead of windows_, so it may be called off the main thread. The
// answer can be out of date as soon as the lock is released.
bool App::has_window(std::string_view label) const {
  ThreadLock lock(labels_mutex_);
  return labels_.find(label) != labels_.end();
}

void App::forget_labels() {
  ThreadLock lock(labels_mutex_);
  labels_.clear();
}

std::vector<std::shared_ptr<Window>> App::windows() const {
  assert_main_thread(kWindowOffMainThread);
  std::vector<std::shared_ptr<Window>> out;
  for (const auto& [label, window] : windows_) out.push_back(window);
  return out;
}

// Both label checks come before the backend is asked, so a refused request leaves no native window
// behind.
Result<std::shared_ptr<Window>> App::create_window(const WindowConfig& config) {
  assert_main_thread(kWindowOffMainThread);
  if (config.label.empty()) return Err(kNoLabel);
  if (windows_.count(config.label)) return Err(window_exists(config.label));
  auto native = KESTRO_TRY(backend_->create_window(config));
  auto window = std::make_shared<Window>(config.label, std::move(native));
  windows_.emplace(config.label, window);
  {
    ThreadLock lock(labels_mutex_);
    labels_.insert(config.label);
  }
  // The window is registered by now, so a plugin can find it by label or emit to it from this
  // hook.
  for (auto& plugin : plugins_) plugin->on_webview_ready(*this, *window);
  return window;
}

Theme App::theme() const {
  assert_main_thread(kWindowOffMainThread);
  return backend_->theme();
}

void App::set_theme(std::optional<Theme> theme) {
  assert_main_thread(kWindowOffMainThread);
  backend_->set_theme_override(theme);
}

void App::observe_system_theme(SystemThemeObserver observer) {
  assert_main_thread(kWindowOffMainThread);
  system_theme_observers_.push_back(std::move(observer));
}

Status App::set_window_icon(std::string_view png) {
  assert_main_thread(kWindowOffMainThread);
  return backend_->set_window_icon(png);
}

// On the main thread the scripts have been handed to the windows when this returns; from another
// thread success only means that the task was queued. Once the queue is closed, main-thread calls
// go through post() too, and its status is the answer. The captured pointer keeps the App alive
// until the task has run.
Status App::emit(std::string event, json::Value payload) {
  if (is_main_thread() && !queue_->closed()) {
    deliver_event(event, payload, std::nullopt);
    return {};
  }
  auto self = shared_from_this();
  return queue_->post([self, event = std::move(event), payload = std::move(payload)] {
    self->deliver_event(event, payload, std::nullopt);
  });
}

Status App::emit_to(std::string label, std::string event, json::Value payload) {
  if (is_main_thread() && !queue_->closed()) {
    deliver_event(event, payload, label);
    return {};
  }
  auto self = shared_from_this();
  return queue_->post(
      [self, label = std::move(label), event = std::move(event), payload = std::move(payload)] {
        self->deliver_event(event, payload, label);
      });
}

void App::deliver_event(const std::string& event, const json::Value& payload,
                        const std::optional<std::string>& to_label) {
  for (const auto& [label, listeners] : listeners_) {
    json::Value handlers = json::Value::array();
    for (const Listener& listener : listeners) {
      if (listener.event != event) continue;
      // Without a label every listener of the event is reached, targeted or not. For emit_to
      // "main", a listener in window "side" with target "main" is reached and so is an untargeted
      // one in "main"; an untargeted one in "side" or one in "main" with target "side" is not.
      const bool reached = !to_label || listener.target == to_label ||
                           (!listener.target && label == *to_label);
      if (reached) handlers.push_back(listener.id);
    }
    // Each window gets at most one script per event, carrying the ids of all its matching
    // listeners.
    if (handlers.empty()) continue;
    auto window = get_window(label);
    if (!window || window->destroyed()) continue;
    window->run_script(deliver_script(
        {{"kind", "event"}, {"event", event}, {"payload", payload}, {"handlers", handlers}}));
  }
}

Status App::post_to_main(std::function<void()> task) { return queue_->post(std::move(task)); }

// Posted even from the main thread, so the caller finishes its work first and exit handlers never
// run inside this call. Handlers can still decline the exit.
void App::exit(int code) {
  auto self = shared_from_this();
  (void)queue_->post([self, code] { self->request_exit(code); });
}

void App::restart(std::optional<std::string> executable) {
  auto self = shared_from_this();
  (void)queue_->post([self, executable = std::move(executable)] {
    // Goes straight to quit_loop(), so no handler is asked and none can decline. If an exit is
    // already under way, quit_loop() changes nothing, but the flag is set and run() restarts at
    // its end.
    self->restart_ = true;
    self->restart_executable_ = executable;
    self->quit_loop(0);
  });
}

void App::quit_signal(int signal) {
  // The exit is already running in order (the loop may still be finishing its turn): whoever
  // sends another signal will not wait for it.
  if (exiting_) end_by_signal(signal);
  request_exit(0);
}

// No code means that the last window closed; handlers can tell that from exit(0), though both end
// with code 0.
void App::request_exit(std::optional<int> code) {
  if (exiting_) return;
  // From the request on, while "exit requested" runs, a quit signal ends the process at once. A
  // declined request puts the quit path back for the next one.
  std::optional<QuitDispositions> previous;
  // Before run() the quit signals are not handled here, so there is nothing to put aside.
  // Afterwards this saves the handlers GLib installed, which a declined request needs back.
  if (started_) previous = default_quit_dispositions();
  RunEvent event(RunEventKind::kExitRequested, code);
  run_event(event);
  if (event.exit_prevented()) {
    if (previous) restore_quit_dispositions(*previous);
    return;
  }
  quit_loop(code.value_or(0));
}

void App::quit_loop(int code) {
  if (exiting_) return;
  // Set once and never cleared, so the first exit decides the code: a restart after exit(3) keeps
  // 3.
  exiting_ = true;
  // The exit is under way, whatever asked for it: a quit signal now ends the process at once
  // instead of waiting for the steps of the exit (worker stops, the report flush) to finish.
  if (started_) (void)default_quit_dispositions();
  exit_code_ = code;
  // During setup there is no loop yet; run() then reads exiting_ and does not start it.
  if (loop_) g_main_loop_quit(loop_);
}

// One event object passes through the plugins in the order they were added and then the
// application's handler. request_exit() reads the decision after the last of them.
void App::run_event(RunEvent& event) {
  for (auto& plugin : plugins_) plugin->on_run_event(*this, event);
  if (run_event_handler_) run_event_handler_(*this, event);
}

void App::window_event(const std::string& label, WindowEvent& event) {
  auto window = get_window(label);
  if (!window) return;
  if (window_event_handler_) window_event_handler_(*window, event);
}

// True lets the window close. An unknown label or a missing handler leaves nobody to prevent it.
bool App::close_requested(const std::string& label) {
  WindowEvent event(WindowEventKind::kCloseRequested);
  window_event(label, event);
  return !event.close_prevented();
}

void App::destroyed(const std::string& label) {
  const auto it = windows_.find(label);
  // A label already taken out, by an earlier report or by the end of run(), is ignored, so the
  // destroyed event comes at most once for a window.
  if (it == windows_.end()) return;
  // This pointer keeps the Window alive for the handler below after the map has let go of it.
  auto window = it->second;
  windows_.erase(it);
  {
    ThreadLock lock(labels_mutex_);
    labels_.erase(label);
  }
  listeners_.erase(label);
  // The toolkit may still be inside a callback of this window: free it on a later turn.
  if (auto native = window->release_native()) {
    released_.push_back(std::move(native));
    // Weak, so that a waiting cleanup does not keep the App alive; if the App is gone, its
    // released_ list is gone too.
    auto self = weak_from_this();
    (void)queue_->post([self] {
      if (auto app = self.lock()) app->released_.clear();
    });
  }
  // Called directly because window_event() looks the label up, and the label has just been
  // removed.
  if (window_event_handler_) {
    WindowEvent event(WindowEventKind::kDestroyed);
    window_event_handler_(*window, event);
  }
  // Tested after the handler, which may have opened a new window and so keeps the application
  // running. Losing the last window before run() does not ask for an exit.
  if (windows_.empty() && started_ && !exiting_) request_exit(std::nullopt);
}

void App::focus_changed(const std::string& label, bool focused) {
  WindowEvent event(WindowEventKind::kFocused);
  event.focused = focused;
  window_event(label, event);
}

// The application's handler hears the move before any page does. emit_to() also reaches listeners
// in other windows that name this label as their target.
void App::moved(const std::string& label, PhysicalPosition position) {
  WindowEvent event(WindowEventKind::kMoved);
  event.position = position;
  window_event(label, event);
  // The window's own page hears it too.
  json::Value payload = json::Value::object();
  payload["x"] = position.x;
  payload["y"] = position.y;
  (void)emit_to(label, std::string(kWindowMovedEvent), std::move(payload));
}

void App::resized(const std::string& label, PhysicalSize size) {
  WindowEvent event(WindowEventKind::kResized);
  event.size = size;
  window_event(label, event);
  json::Value payload = json::Value::object();
  payload["width"] = size.width;
  payload["height"] = size.height;
  (void)emit_to(label, std::string(kWindowResizedEvent), std::move(payload));
}

void App::theme_changed(const std::string& label, Theme theme) {
  WindowEvent event(WindowEventKind::kThemeChanged);
  event.theme = theme;
  window_event(label, event);
}

void App::visibility_changed(const std::string& label, bool visible) {
  WindowEvent event(WindowEventKind::kVisibilityChanged);
  event.visible = visible;
  window_event(label, event);
}

void App::system_theme_changed(Theme theme) {
  // Saves posting a task for nothing. The list is read again when the task runs, so an observer
  // added in between is told as well.
  if (system_theme_observers_.empty()) return;
  // The toolkit may still be telling others of the change: the observers hear it once it is done.
  auto self = weak_from_this();
  (void)queue_->post([self, theme] {
    auto app = self.lock();
    if (!app) return;
    // A copy: an observer may add another while the list is walked.
    const std::vector<SystemThemeObserver> observers = app->system_theme_observers_;
    for (const SystemThemeObserver& observer : observers) observer(theme);
  });
}

void App::page_load(const std::string& label, const PageLoad& load) {
  // A new document starts without listeners.
  if (load.phase == PageLoadPhase::kStarted) listeners_.erase(label);
  auto window = get_window(label);
  if (window && page_load_handler_) page_load_handler_(*window, load);
}

HttpResponse App::asset_request(const std::string& url) {
  // Without configured assets an empty store stands in, so the request takes the same path and
  // carries the same policy.
  if (!config_.assets) return serve_asset(MemoryAssets(), url, csp_);
  return serve_asset(*config_.assets, url, csp_);
}

void App::ipc_request(const std::string& label, const std::string& page_url, HttpRequest request,
                      Responder respond) {
  // A preflight carries no command and is answered before the origin check; the request that
  // follows it goes through the check.
  if (request.method == "OPTIONS") {
    respond(ipc_preflight(request));
    return;
  }
  if (!may_call_commands(page_url, find_header(request.headers, "origin"))) {
    respond(ipc_error(json::Value(std::string(kOriginRefused)), 403));
    return;
  }
  // Weak, because a reply may come long after the window has closed; its script is then dropped.
  std::weak_ptr<Window> window = get_window(label);
  CallSink sink;
  sink.main = queue_;
  sink.run_script = [window](const std::string& script) {
    if (auto w = window.lock(); w && !w->destroyed()) w->run_script(script);
  };
  // Copied, not moved: the sink goes into parse(), and respond is still needed for the 400 answer
  // if parsing fails.
  sink.respond = respond;
  auto call = Invocation::parse(std::move(request), label, shared_from_this(), std::move(sink));
  if (!call.ok()) {
    respond(ipc_error(json::Value(call.error()), 400));
    return;
  }
  dispatch(std::move(call).value());
}

void App::dispatch(Invocation call) {
  if (auto plugin_command = parse_plugin_command(call.command())) {
    // Without an authority there is no grant, so every plugin command is rejected, the built-in
    // event, app and window ones included.
    const GrantEntry* grant =
        config_.authority ? config_.authority->find_grant(call.window_label(), call.command()) : nullptr;
    if (!grant) {
      call.reply().reject(command_not_allowed(call.command(), call.window_label()));
      return;
    }
    // The scope has to be on the call before a handler sees it.
    if (grant->scope) call.set_scope(config_.authority->scope(*grant->scope));
    // The built-in commands come first. One they do not know falls through to the plugins, so a
    // plugin named "window" can add commands but not replace existing ones.
    if (handle_core_command(plugin_command->plugin, plugin_command->command, call)) return;
    for (auto& plugin : plugins_) {
      // A plugin that returns false must not have replied, because the call then moves on and may
      // be rejected below. Plugins sharing a name are tried in turn.
      if (plugin->name() == plugin_command->plugin &&
          plugin->handle_command(plugin_command->command, call)) {
        return;
      }
    }
    call.reply().reject(command_not_found(call.command()));
    return;
  }
  if (command_handler_ && command_handler_(call)) return;
  call.reply().reject(command_not_found(call.command()));
}

// True means that the call has been answered, rejections included; false means that nothing was
// sent and dispatch() may look further.
bool App::handle_core_command(std::string_view plugin, std::string_view command, Invocation& call) {
  if (plugin == "event") {
    if (command == "listen") {
      auto args = decode_arguments(call, kEventName,
                                   arg<std::uint64_t>("handler").with<IdArgument<kExpectedHandlerId>>(),
                                   arg<std::optional<std::string>>("target").with<ListenTarget>());
      if (!args.ok()) return call.reply().reject(std::move(args).error()), true;
      auto& [event, id, target] = *args;
      // Stored under the calling window, where the handler lives, not under the target. The page
      // chooses the id and gets it back; registering the same id twice delivers the event to it
      // twice.
      listeners_[call.window_label()].push_back({id, std::move(event), std::move(target)});
      call.reply().resolve(id);
      return true;
    }
    if (command == "unlisten") {
      auto args = decode_arguments(call, kEventName,
                                   arg<std::uint64_t>("eventId").with<IdArgument<kExpectedHandlerId>>());
      if (!args.ok()) return call.reply().reject(std::move(args).error()), true;
      const std::string& event = std::get<0>(*args);
      const std::uint64_t id = std::get<1>(*args);
      auto& listeners = listeners_[call.window_label()];
      // Id and event must both match, and duplicates all go. Removing a listener that is not there
      // still resolves with null.
      std::erase_if(listeners, [&](const Listener& l) { return l.id == id && l.event == event; });
      call.reply().resolve(nullptr);
      return true;
    }
    if (command == "emit") {
      auto args = decode_arguments(call, kEventName, kPayload);
      if (!args.ok()) return call.reply().reject(std::move(args).error()), true;
      auto& [event, payload] = *args;
      call.reply().from_result(emit(std::move(event), std::move(payload).value_or(nullptr)));
      return true;
    }
    if (command == "emit_to") {
      auto args =
          decode_arguments(call, kEventName, kPayload, arg<std::string>("target").with<StringArgument>());
      if (!args.ok()) return call.reply().reject(std::move(args).error()), true;
      auto& [event, payload, target] = *args;
      call.reply().from_result(emit_to(std::move(target), std::move(event), std::move(payload).value_or(nullptr)));
      return true;
    }
    return false;
  }
  if (plugin == "app") {
    if (command == "name") return call.reply().resolve(config_.product_name), true;
    if (command == "version") return call.reply().resolve(config_.version), true;
    if (command == "identifier") return call.reply().resolve(config_.identifier), true;
    return false;
  }
  if (plugin == "window") {
    // A page can act only on its own window, as the label comes from the call and not from the
    // arguments. The shared pointer keeps the Window alive even if the command takes it out of
    // windows_.
    auto window = get_window(call.window_label());
    if (!window) return call.reply().reject(std::string(kWindowDestroyed)), true;
    auto answer = own_window_command(*window, command, call);
    if (!answer) return false;
    call.reply().from_result(std::move(*answer));
    return true;
  }
  return false;
}

AppBuilder::AppBuilder(AppConfig config)
    : config_(std::move(config)), states_(std::make_shared<StateRegistry>()) {}
AppBuilder::~AppBuilder() = default;
AppBuilder::AppBuilder(AppBuilder&&) noexcept = default;

AppBuilder& AppBuilder::backend(std::unique_ptr<Backend> backend) {
  backend_ = std::move(backend);
  return *this;
}
// The order of these calls is the order in which plugins are initialized, hear events and are
// offered commands.
AppBuilder& AppBuilder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::setup(SetupHandler handler) {
  setup_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::invoke_handler(CommandHandler handler) {
  command_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_run_event(RunEventHandler handler) {
  run_event_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  window_event_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::on_page_load(PageLoadHandler handler) {
  page_load_handler_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::menu(AppMenuBuilder builder) {
  menu_builder_ = std::move(builder);
  return *this;
}
AppBuilder& AppBuilder::on_menu_event(AppMenuEventHandler handler) {
  menu_event_handler_ = std::move(handler);
  return *this;
}

// Moves everything out of the builder, so it can build only one application, whether or not this
// succeeds.
Result<std::shared_ptr<App>> AppBuilder::build() {
  mark_main_thread();
  if (!backend_) backend_ = make_gtk_backend();
  // The App is owned by a shared pointer from the start because emit(), exit() and others call
  // shared_from_this(), which needs an owner.
  std::shared_ptr<App> app(new App(std::move(config_), std::move(backend_), std::move(states_)));
  app->setup_ = std::move(setup_);
  app->command_handler_ = std::move(command_handler_);
  app->run_event_handler_ = std::move(run_event_handler_);
  app->window_event_handler_ = std::move(window_event_handler_);
  app->page_load_handler_ = std::move(page_load_handler_);
  app->menu_event_handler_ = std::move(menu_event_handler_);
  // The handlers are in place before this, as the backend receives the App and can call it from
  // here on.
  KESTRO_TRY(app->backend_->start(app->config_, *app));
  for (auto& plugin : plugins_) {
    // Added before it is initialized, so a window that the plugin creates in initialize() is
    // announced to it and to the earlier plugins, but not to later ones.
    app->plugins_.push_back(std::move(plugin));
    Status initialized = app->plugins_.back()->initialize(*app);
    if (!initialized.ok()) {
      return Err(add_on_failed(app->plugins_.back()->name(), initialized.error()));
    }
  }
  // Built after the plugins, so the menu builder can use the state they registered.
  if (menu_builder_) {
    auto menu = menu_builder_(*app);
    if (!menu.ok()) return Err(std::move(menu).error());
    KESTRO_TRY(app->set_menu(std::move(*menu)));
  }
  return app;
}

}  // namespace kestro::framework
