// The application object: add-ons, state objects, windows, commands, events and the main loop.
//
//   auto app = AppBuilder(config)
//                  .plugin(std::make_unique<MyAddOn>())
//                  .manage(std::make_shared<SettingsStore>())
//                  .invoke_handler(route_command)
//                  .setup(setup_app)
//                  .build();
//   return (*app)->run();
//
// Add-ons are initialised in the order they were added, when the application is built. `run`
// creates the windows the configuration declares, calls the setup handler once on the main thread,
// emits the run event "ready" and runs the GTK main loop until the application exits.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "framework/backend.h"
#include "framework/config.h"
#include "framework/ipc/ipc.h"
#include "framework/ipc/main_queue.h"
#include "framework/plugin.h"
#include "framework/state.h"
#include "framework/window.h"

typedef struct _GMainLoop GMainLoop;

namespace kestro::framework {

// Sent to a window's own page when the window moved ({"x", "y"}) or was resized ({"width",
// "height"}), in physical pixels.
inline constexpr std::string_view kWindowMovedEvent = "kestro://window-moved";
inline constexpr std::string_view kWindowResizedEvent = "kestro://window-resized";

namespace tray {
class Menu;
}

// The exit status of `run` when start-up fails (a window that cannot be created, a failed setup).
inline constexpr int kStartupFailureExitCode = 101;

enum class RunEventKind { kReady, kExitRequested, kExit };

class RunEvent {
 public:
  explicit RunEvent(RunEventKind kind, std::optional<int> code = std::nullopt)
      : kind(kind), exit_code(code) {}
  RunEventKind kind;
  // kExitRequested: the code `exit` was called with; none when the last window went away.
  std::optional<int> exit_code;

  // kExitRequested only: the application keeps running.
  void prevent_exit() { exit_prevented_ = true; }
  bool exit_prevented() const { return exit_prevented_; }

 private:
  bool exit_prevented_ = false;
};

class App;

using SetupHandler = std::function<Status(App&)>;
// The application's own commands. Returns false, without touching the call, for a name it does
// not know; the framework then replies with its command-not-found error. Otherwise it owns the
// call and replies exactly once, now or later and from any thread.
using CommandHandler = std::function<bool(Invocation&)>;
using RunEventHandler = std::function<void(App&, RunEvent&)>;
using WindowEventHandler = std::function<void(Window&, WindowEvent&)>;
using PageLoadHandler = std::function<void(Window&, const PageLoad&)>;
// Hears of the desktop's light or dark appearance (App::observe_system_theme).
using SystemThemeObserver = std::function<void(Theme system)>;
// The application menu (framework/app_menu.h): built once when the application is built; its
// event handler is called on the main thread with the id of the chosen item.
using AppMenuBuilder = std::function<Result<std::shared_ptr<tray::Menu>>(App&)>;
using AppMenuEventHandler = std::function<void(App&, const std::string& item_id)>;

class App : public std::enable_shared_from_this<App>, private WindowHost {
 public:
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const AppConfig& config() const { return config_; }

  // Runs the application on the calling thread, which becomes the main thread, and returns the
  // exit code. Start-up failures are written to standard error and give kStartupFailureExitCode.
  // While it runs, SIGTERM, SIGINT and SIGHUP ask to exit with code 0 (the run event "exit
  // requested", then the orderly exit); once an exit is under way, such a signal ends the process
  // at once by its default action.
  int run();

  // State objects, registered once per type (see StateRegistry). Thread-safe.
  template <class T>
  void manage(std::shared_ptr<T> value) {
    states_->manage(std::move(value));
  }
  template <class T>
  T& state() const {
    return states_->get<T>();
  }
  template <class T>
  T* try_state() const {
    return states_->find<T>();
  }
  // The types of the state objects, in the order they were registered.
  std::vector<std::type_index> state_types() const { return states_->types(); }

  // Windows; main thread only.
  std::shared_ptr<Window> get_window(std::string_view label) const;
  std::vector<std::shared_ptr<Window>> windows() const;
  // Whether a window with `label` exists now. Any thread (the hang watchdog asks from its own).
  bool has_window(std::string_view label) const;
  // Creates a window at run time; fails when the label is taken or the toolkit refuses.
  Result<std::shared_ptr<Window>> create_window(const WindowConfig& config);

  // The theme windows follow, and the app-wide override (nullopt: follow the system). Main thread.
  Theme theme() const;
  void set_theme(std::optional<Theme> theme);
  // Adds an observer of the desktop's light or dark appearance, called with the system's theme
  // each time it changes, also while the override hides the change from the windows, and never
  // for set_theme. The call comes on the main thread, on a later turn of the loop than the
  // toolkit's notification, so the windows' themes have settled. Observers are called in the
  // order added and are let go when the run ends. Main thread.
  void observe_system_theme(SystemThemeObserver observer);

  // The icon of every window, and of the windows created later, from PNG bytes. Fails with
  // kNotPng, keeping the icon in force, when the bytes are no PNG. Main thread.
  Status set_window_icon(std::string_view png);

  // Events to pages; any thread. `emit` reaches every listener of `event` in every window;
  // `emit_to` the listeners that target `label` and the untargeted listeners in window `label`.
  Status emit(std::string event, json::Value payload = nullptr);
  Status emit_to(std::string label, std::string event, json::Value payload = nullptr);

  // The application menu, and a new one in its place (nullptr: none). Fails, keeping the menu it
  // has, when an item's accelerator does not parse. Main thread.
  std::shared_ptr<tray::Menu> menu() const { return menu_; }
  Status set_menu(std::shared_ptr<tray::Menu> menu);

  // Runs `task` on the main thread, after the tasks posted before it. Fails with kEventLoopClosed
  // once the loop has ended.
  Status post_to_main(std::function<void()> task);
  // The same queue as the asynchronous runtime's main executor: installed with
  // async::Runtime::set_main_executor, run_on_main runs on this loop and fails with
  // kEventLoopClosed once it has ended, also for work still queued then. Any thread.
  std::shared_ptr<async::MainExecutor> main_executor() const { return queue_; }
  // Asks the application to exit with `code`; the run event "exit requested" may prevent it.
  // Any thread.
  void exit(int code);
  // Ends the application (run event "exit", not preventable) and starts the program again with
  // the same arguments: this executable, or `executable` when given (after an update has replaced
  // the installed program, the running file is the deleted old one). Any thread.
  void restart(std::optional<std::string> executable = std::nullopt);

 private:
  friend class AppBuilder;
  struct Listener {
    std::uint64_t id;
    std::string event;
    std::optional<std::string> target;
  };

  App(AppConfig config, std::unique_ptr<Backend> backend, std::shared_ptr<StateRegistry> states);

  // WindowHost
  bool close_requested(const std::string& label) override;
  void destroyed(const std::string& label) override;
  void focus_changed(const std::string& label, bool focused) override;
  void moved(const std::string& label, PhysicalPosition position) override;
  void resized(const std::string& label, PhysicalSize size) override;
  void theme_changed(const std::string& label, Theme theme) override;
  void visibility_changed(const std::string& label, bool visible) override;
  void system_theme_changed(Theme theme) override;
  void page_load(const std::string& label, const PageLoad& load) override;
  void ipc_request(const std::string& label, const std::string& page_url, HttpRequest request,
                   Responder respond) override;
  HttpResponse asset_request(const std::string& url) override;
  bool key_pressed(const std::string& label, KeyPress key) override;

  void window_event(const std::string& label, WindowEvent& event);
  void run_event(RunEvent& event);
  // SIGTERM, SIGINT or SIGHUP, heard on the main loop: an exit request with code 0 or, when the
  // exit is already under way, the end of the process by that signal's default action.
  void quit_signal(int signal);
  void request_exit(std::optional<int> code);
  void quit_loop(int code);
  void dispatch(Invocation call);
  bool handle_core_command(std::string_view plugin, std::string_view command, Invocation& call);
  void forget_labels();
  void deliver_event(const std::string& event, const json::Value& payload,
                     const std::optional<std::string>& to_label);
  void restart_now();

  AppConfig config_;
  std::string csp_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> states_;
  std::shared_ptr<MainQueue> queue_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHandler setup_;
  CommandHandler command_handler_;
  RunEventHandler run_event_handler_;
  WindowEventHandler window_event_handler_;
  PageLoadHandler page_load_handler_;
  AppMenuEventHandler menu_event_handler_;

  // The labels of windows_, for has_window from other threads.
  mutable ThreadMutex labels_mutex_;
  std::set<std::string, std::less<>> labels_ KESTRO_GUARDED_BY(labels_mutex_);

  // Main thread only from here on.
  std::shared_ptr<tray::Menu> menu_;
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  std::vector<std::unique_ptr<NativeWindow>> released_;
  std::map<std::string, std::vector<Listener>, std::less<>> listeners_;
  std::vector<SystemThemeObserver> system_theme_observers_;
  GMainLoop* loop_ = nullptr;
  bool started_ = false;
  bool exiting_ = false;
  bool restart_ = false;
  std::optional<std::string> restart_executable_;
  int exit_code_ = 0;
};

class AppBuilder {
 public:
  explicit AppBuilder(AppConfig config);
  ~AppBuilder();
  AppBuilder(AppBuilder&&) noexcept;

  // The windowing toolkit; GTK unless a test gives another.
  AppBuilder& backend(std::unique_ptr<Backend> backend);
  AppBuilder& plugin(std::unique_ptr<Plugin> plugin);
  // Registers a state object; a type registered twice stops the process.
  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states_->manage(std::move(value));
    return *this;
  }
  AppBuilder& setup(SetupHandler handler);
  AppBuilder& invoke_handler(CommandHandler handler);
  AppBuilder& on_run_event(RunEventHandler handler);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& on_page_load(PageLoadHandler handler);
  // The application menu, built after the add-ons are initialised; its failure fails the build.
  AppBuilder& menu(AppMenuBuilder builder);
  AppBuilder& on_menu_event(AppMenuEventHandler handler);

  // Starts the toolkit, initialises the add-ons in order and installs the application menu. Must
  // run on the thread that will run the application. Fails with the toolkit's, the first failing
  // add-on's or the menu's error.
  Result<std::shared_ptr<App>> build();

 private:
  AppConfig config_;
  std::unique_ptr<Backend> backend_;
  std::shared_ptr<StateRegistry> states_;
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHandler setup_;
  CommandHandler command_handler_;
  RunEventHandler run_event_handler_;
  WindowEventHandler window_event_handler_;
  PageLoadHandler page_load_handler_;
  AppMenuBuilder menu_builder_;
  AppMenuEventHandler menu_event_handler_;
};

}  // namespace kestro::framework
