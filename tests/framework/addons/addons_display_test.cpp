// The add-ons against the real system, under Xvfb with a private D-Bus session and private HOME
// and XDG folders (run-with-display): real processes handing over to each other, X11 key grabs
// driven by xdotool, the autostart entry, the AppIndicator menus, GTK dialogs and GIO's default
// URL handler. Run by ctest as framework.addons.display.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "framework/addons/autostart.h"
#include "framework/addons/dialog.h"
#include "framework/addons/errors.h"
#include "framework/addons/global_shortcut.h"
#include "framework/addons/opener.h"
#include "framework/addons/tray.h"
#include "framework/app.h"
#include "framework/main_thread.h"
#include "tests/framework/fake_window_backend.h"
#include "tests/support/build_paths.h"

// Last: Xlib's macros would shadow names of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace kestro::framework {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 60s;  // a hang guard: a loaded machine can take seconds to start a GTK process
const std::string kProbe = test_support::addons_probe();
// The scheme of the test's own URL handler (see main).
constexpr const char* kTestScheme = "x-kestro-test";

std::string scratch_file(const std::string& name) {
  return std::string(g_get_tmp_dir()) + "/" + name + "-" + std::to_string(::getpid());
}

// Runs the main context until `done` or the deadline.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kDeadline) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A process started by a test, with its standard input and output connected to the test.
class Process {
 public:
  Process(std::vector<std::string> args, const std::string& cwd = "/") {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    started_ = g_spawn_async_with_pipes(cwd.c_str(), argv.data(), nullptr,
                                        GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr,
                                        nullptr, &pid_, &in_, &out_, nullptr, &error);
    if (!started_) {
      ADD_FAILURE() << "could not start " << args[0] << ": " << error->message;
      g_error_free(error);
    }
  }
  ~Process() {
    close_input();
    if (out_ >= 0) ::close(out_);
    if (started_ && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of output, or "" at the end or the deadline.
  std::string line() {
    const auto end = Clock::now() + kDeadline;
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        std::string out = buffer_.substr(0, newline);
        buffer_.erase(0, newline + 1);
        return out;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd fd{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&fd, 1, static_cast<int>(left)) <= 0) return "";
      char chunk[512];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Reads lines until one starts with `prefix`; returns it ("" when none came).
  std::string line_starting(const std::string& prefix) {
    for (std::string next = line();; next = line()) {
      if (next.empty() && !alive()) return "";
      if (next.rfind(prefix, 0) == 0) return next;
      if (next.empty()) return "";
      seen_.push_back(next);
    }
  }

  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // The exit code, or -1 when the process did not end in time.
  int wait() {
    if (!started_) return -1;
    const auto end = Clock::now() + kDeadline;
    while (!exit_code_) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() > end) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return *exit_code_;
  }

  // Everything it wrote until it closed its output.
  std::string rest() {
    std::string all = buffer_;
    char chunk[512];
    ssize_t n;
    while ((n = ::read(out_, chunk, sizeof chunk)) > 0) all.append(chunk, static_cast<std::size_t>(n));
    return all;
  }

  // True once the process has ended (it is then reaped).
  bool exited() {
    if (!started_) return true;
    if (exit_code_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

  bool alive() const { return started_ && !exit_code_ && ::kill(pid_, 0) == 0; }
  const std::vector<std::string>& seen() const { return seen_; }

 private:
  bool started_ = false;
  GPid pid_ = 0;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
  std::optional<int> exit_code_;
};

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheRunningInstance) {
  const std::string id = "app.kestro.probe-handover";
  Process first({kProbe, "--id", id, "kestro://auth/callback?code=1"});
  EXPECT_EQ(first.line_starting("start-urls"), "start-urls kestro://auth/callback?code=1");
  ASSERT_EQ(first.line_starting("ready"), "ready");

  const std::string folder = scratch_file("kestro-second-cwd");
  std::filesystem::create_directories(folder);
  Process second({kProbe, "--id", id, "kestro://billing/callback", "--hidden"}, folder);
  EXPECT_EQ(second.wait(), 0);
  EXPECT_EQ(second.rest(), "");  // it never ran setup

  EXPECT_EQ(first.line_starting("second-launch"),
            "second-launch " + folder + "|" + kProbe + "|--id|" + id + "|kestro://billing/callback|--hidden");
  EXPECT_EQ(first.line_starting("deep-link"), "deep-link kestro://billing/callback");
  first.close_input();
  EXPECT_EQ(first.wait(), 0);
  std::filesystem::remove_all(folder);
}

TEST(SingleInstance, ChildrenOfTheInstanceDoNotKeepTheNextLaunchOut) {
  const std::string id = "app.kestro.probe-children";
  Process first({kProbe, "--id", id, "--spawn-child"});
  const std::string child = first.line_starting("child ");
  ASSERT_FALSE(child.empty());
  const pid_t child_pid = std::stoi(child.substr(6));
  struct EndChild {
    pid_t pid;
    ~EndChild() { ::kill(pid, SIGTERM); }
  } end_child{child_pid};
  ASSERT_EQ(first.line_starting("ready"), "ready");
  first.close_input();
  ASSERT_EQ(first.wait(), 0);
  ASSERT_EQ(::kill(child_pid, 0), 0) << "the child should outlive the instance";

  // The child holds neither the lock nor the socket: the next launch is the running instance.
  Process next({kProbe, "--id", id});
  EXPECT_EQ(next.line_starting("ready"), "ready");
  next.close_input();
  EXPECT_EQ(next.wait(), 0);
}

class WithApp : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig config;
    config.product_name = "Kestro";
    config.identifier = "app.kestro.addons-display";
    auto built = AppBuilder(config)
                     .backend(fake::make_fake_backend(std::make_shared<fake::FakeDesktop>()))
                     .plugin(std::make_unique<autostart::Plugin>())
                     .plugin(std::make_unique<tray::Plugin>())
                     .plugin(std::make_unique<dialog::Plugin>())
                     .build();
    ASSERT_TRUE(built.ok()) << built.error();
    app = *built;
  }
  void TearDown() override {
    fake::pump();
    app.reset();
  }
  std::shared_ptr<App> app;
};

TEST_F(WithApp, LaunchAtLoginWritesAndRemovesTheAutostartEntry) {
  auto& login = app->state<autostart::LaunchAtLogin>();
  const auto file =
      std::filesystem::path(g_get_user_config_dir()) / "autostart" / "app.kestro.addons-display.desktop";
  EXPECT_FALSE(*login.is_enabled());
  ASSERT_TRUE(login.enable().ok());
  EXPECT_TRUE(*login.is_enabled());
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Exec=" + std::filesystem::read_symlink("/proc/self/exe").string() + "\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Name=Kestro\n"), std::string::npos) << text;
  ASSERT_TRUE(login.disable().ok());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(*login.is_enabled());
}

std::string test_png() {
  GdkPixbuf* pixels = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 36, 36);
  gdk_pixbuf_fill(pixels, 0x202020ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixels, &buffer, &size, "png", nullptr, nullptr);
  std::string png(buffer, size);
  g_free(buffer);
  g_object_unref(pixels);
  return png;
}

std::vector<std::string> labels(void* native_menu) {
  std::vector<std::string> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(native_menu));
  for (GList* node = children; node; node = node->next) {
    if (GTK_IS_SEPARATOR_MENU_ITEM(node->data)) {
      out.push_back("---");
    } else {
      out.push_back(gtk_menu_item_get_label(GTK_MENU_ITEM(node->data)));
    }
  }
  g_list_free(children);
  return out;
}

GtkMenuItem* item_labelled(void* native_menu, const std::string& label) {
  GtkMenuItem* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(native_menu));
  for (GList* node = children; node; node = node->next) {
    if (!GTK_IS_SEPARATOR_MENU_ITEM(node->data) &&
        gtk_menu_item_get_label(GTK_MENU_ITEM(node->data)) == label) {
      found = GTK_MENU_ITEM(node->data);
    }
  }
  g_list_free(children);
  return found;
}

TEST_F(WithApp, TrayMenusFollowTheirItemsAndReportChoices) {
  auto show = tray::MenuItem::create("show", "Show Kestro");
  auto about = tray::MenuItem::create("about", "About Kestro");
  auto quit = tray::MenuItem::create("quit", "Quit");
  auto pin = tray::MenuItem::create("pin", "Pin Kestro");
  auto short_menu = tray::Menu::create({show, nullptr, about, quit});
  auto full_menu = tray::Menu::create({show, pin, nullptr, about, quit});
  std::vector<std::string> chosen;
  auto& tray = app->state<tray::Tray>();
  auto icon = tray.create_icon({"kestro-menu-bar", test_png(), "Kestro", short_menu,
                                [&](App&, const std::string& id) { chosen.push_back(id); }});
  ASSERT_TRUE(icon.ok()) << icon.error();
  EXPECT_EQ(tray.icon_by_id("kestro-menu-bar"), *icon);
  EXPECT_FALSE(tray.create_icon({"kestro-menu-bar", test_png(), "Kestro", short_menu, nullptr}).ok());
  EXPECT_FALSE(tray.create_icon({"other", "not a png", "Kestro", short_menu, nullptr}).ok());

  EXPECT_EQ(labels((*icon)->native_menu()),
            (std::vector<std::string>{"Show Kestro", "---", "About Kestro", "Quit"}));
  gtk_menu_item_activate(item_labelled((*icon)->native_menu(), "Quit"));
  EXPECT_EQ(chosen, std::vector<std::string>{"quit"});

  // A text set off the main thread reaches the shown menu on the main thread.
  std::thread([&] { show->set_text("Hide Kestro"); }).join();
  fake::pump();
  EXPECT_EQ(labels((*icon)->native_menu()).front(), "Hide Kestro");

  ASSERT_TRUE((*icon)->set_menu(full_menu).ok());
  EXPECT_EQ(labels((*icon)->native_menu()),
            (std::vector<std::string>{"Hide Kestro", "Pin Kestro", "---", "About Kestro", "Quit"}));
  pin->set_text("Unpin");
  EXPECT_EQ(labels((*icon)->native_menu())[1], "Unpin");
  EXPECT_TRUE((*icon)->set_icon(test_png()).ok());
  EXPECT_FALSE((*icon)->set_icon("GIF89a").ok());
  tray.remove_icon("kestro-menu-bar");
  EXPECT_EQ(tray.icon_by_id("kestro-menu-bar"), nullptr);
}

template <class T>
T* find_toplevel(GType type, const std::string& title = {}) {
  T* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* node = windows; node; node = node->next) {
    if (!G_TYPE_CHECK_INSTANCE_TYPE(node->data, type) || !gtk_widget_get_visible(GTK_WIDGET(node->data)))
      continue;
    const char* window_title = gtk_window_get_title(GTK_WINDOW(node->data));
    if (title.empty() || (window_title && title == window_title)) found = static_cast<T*>(node->data);
  }
  g_list_free(windows);
  return found;
}

TEST_F(WithApp, MessageDialogsShowWithoutBlocking) {
  bool closed = false;
  // Asked from another thread; nothing waits for the dialog.
  std::thread([&] {
    app->state<dialog::Dialogs>().show_message(
        {"Kestro settings restored", "Kestro restored default settings.", dialog::MessageKind::kWarning,
         std::nullopt},
        [&] { closed = true; });
  }).join();
  GtkMessageDialog* shown = nullptr;
  ASSERT_TRUE(spin_until([&] {
    return (shown = find_toplevel<GtkMessageDialog>(GTK_TYPE_MESSAGE_DIALOG, "Kestro settings restored")) !=
           nullptr;
  }));
  gchar* text = nullptr;
  g_object_get(shown, "text", &text, nullptr);
  EXPECT_STREQ(text, "Kestro restored default settings.");
  g_free(text);
  EXPECT_FALSE(closed);
  gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_OK);
  EXPECT_TRUE(closed);
}

// The widget inside `root` (internal children included) whose builder name is `name`.
template <class T>
T* find_descendant(GtkWidget* root, const char* name) {
  struct Search {
    const char* name;
    GtkWidget* found;
    static void visit(GtkWidget* widget, gpointer data) {
      auto* search = static_cast<Search*>(data);
      if (search->found) return;
      const char* own = GTK_IS_BUILDABLE(widget) ? gtk_buildable_get_name(GTK_BUILDABLE(widget)) : nullptr;
      if (own && std::string_view(own) == search->name) {
        search->found = widget;
        return;
      }
      if (GTK_IS_CONTAINER(widget)) gtk_container_forall(GTK_CONTAINER(widget), &Search::visit, data);
    }
  } search{name, nullptr};
  Search::visit(root, &search);
  return reinterpret_cast<T*>(search.found);
}

TEST_F(WithApp, TheOpenPanelChoosesSeveralFilesOfTheFilter) {
  const std::string folder = scratch_file("kestro-pick");
  std::filesystem::create_directories(folder);
  for (const char* name : {"notes.pdf", "REPORT.PDF", "list.txt"}) std::ofstream(folder + "/" + name) << "x";

  std::optional<dialog::PickedPaths> answer;
  auto pick = [&] {
    answer.reset();
    app->state<dialog::Dialogs>().pick_files({{{"Documents", {"pdf", "md"}}}, std::nullopt},
                                             [&](dialog::PickedPaths paths) { answer = std::move(paths); });
  };
  pick();
  GtkFileChooserDialog* panel = nullptr;
  ASSERT_TRUE(spin_until([&] {
    return (panel = find_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr;
  }));
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(panel);
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
  ASSERT_NE(filter, nullptr);
  EXPECT_STREQ(gtk_file_filter_get_name(filter), "Documents");
  auto passes = [&](const char* name) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info) != FALSE;
  };
  EXPECT_TRUE(passes("notes.pdf"));
  EXPECT_TRUE(passes("REPORT.PDF"));
  EXPECT_TRUE(passes("readme.md"));
  EXPECT_FALSE(passes("list.txt"));

  // The person opens the folder and selects every file the panel offers (its own selection
  // calls choose one file at a time).
  ASSERT_TRUE(gtk_file_chooser_set_current_folder(chooser, folder.c_str()));
  GtkTreeView* files_view = find_descendant<GtkTreeView>(GTK_WIDGET(panel), "browse_files_tree_view");
  ASSERT_NE(files_view, nullptr);
  ASSERT_TRUE(spin_until([&] {
    gtk_tree_selection_select_all(gtk_tree_view_get_selection(files_view));
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    const guint count = g_slist_length(files);
    g_slist_free_full(files, g_free);
    return count >= 2;
  }));
  gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_ACCEPT);
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->ok()) << answer->error();
  std::vector<std::string> names;
  for (const auto& path : **answer) names.push_back(path.string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{folder + "/REPORT.PDF", folder + "/notes.pdf"}));

  // Cancelling answers with no files.
  pick();
  ASSERT_TRUE(spin_until([&] {
    return (panel = find_toplevel<GtkFileChooserDialog>(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr;
  }));
  gtk_dialog_response(GTK_DIALOG(panel), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(answer.has_value() && answer->ok());
  EXPECT_TRUE((*answer)->empty());
  std::filesystem::remove_all(folder);
}

TEST(Opener, TheDefaultHandlerGetsTheUrlAsOneArgument) {
  const std::string record = scratch_file("kestro-opened");
  std::filesystem::remove(record);
  // Shell syntax in the URL stays text: no shell ever sees it.
  const std::string url = std::string(kTestScheme) + "://open?a=1&b=$(touch%20/tmp/x);c='d'";
  ASSERT_TRUE(opener::make_system_opener()->open_url(url).ok());
  std::string opened;
  ASSERT_TRUE(spin_until([&] {
    std::ifstream in(record);
    return static_cast<bool>(std::getline(in, opened));
  }));
  EXPECT_EQ(opened, url);
  EXPECT_FALSE(opener::make_system_opener()->open_url("x-kestro-nobody://x").ok());
  std::filesystem::remove(record);
}

class Shortcuts : public ::testing::Test {
 protected:
  void SetUp() override {
    mark_main_thread();
    shortcuts = std::make_unique<global_shortcut::GlobalShortcuts>(global_shortcut::make_x11_key_grabber());
  }
  std::unique_ptr<global_shortcut::GlobalShortcuts> shortcuts;
};

// Presses keys through the XTEST extension, as a person would. The main loop keeps turning
// meanwhile: the grabs' events arrive there.
int xdotool(const std::string& keys) {
  Process tool({"xdotool", "key", keys});
  spin_until([&] { return tool.exited(); });
  return tool.wait();
}

TEST_F(Shortcuts, ARegisteredCombinationFiresWhenPressed) {
  std::vector<global_shortcut::ShortcutState> states;
  ASSERT_TRUE(
      shortcuts->register_shortcut("CommandOrControl+Alt+K", [&](auto state) { states.push_back(state); })
          .ok());
  EXPECT_TRUE(shortcuts->is_registered("Control+Alt+k"));
  ASSERT_EQ(xdotool("ctrl+alt+k"), 0);
  ASSERT_TRUE(spin_until([&] { return states.size() >= 2; }));
  EXPECT_EQ(states, (std::vector{global_shortcut::ShortcutState::kPressed,
                                 global_shortcut::ShortcutState::kReleased}));

  // Without the modifiers, or after unregistering, the key is no shortcut.
  ASSERT_EQ(xdotool("k"), 0);
  ASSERT_TRUE(shortcuts->unregister("CommandOrControl+Alt+K").ok());
  ASSERT_EQ(xdotool("ctrl+alt+k"), 0);
  spin_until([] { return false; }, 100ms);
  EXPECT_EQ(states.size(), 2u);
}

TEST_F(Shortcuts, ACombinationHeldByAnotherClientIsTaken) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const ::Window root = DefaultRootWindow(other);
  const KeyCode j = XKeysymToKeycode(other, XK_j);
  XGrabKey(other, j, ControlMask | Mod1Mask, root, False, GrabModeAsync, GrabModeAsync);
  XSync(other, False);

  const auto taken = shortcuts->register_shortcut("Alt+CommandOrControl+J", [](auto) {});
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error(), "HotKey already registered: Alt+CommandOrControl+J");
  EXPECT_FALSE(shortcuts->is_registered("Alt+CommandOrControl+J"));
  // Other combinations of the same key are free.
  EXPECT_TRUE(shortcuts->register_shortcut("Alt+Shift+J", [](auto) {}).ok());

  // Once the other client lets go, the combination can be had.
  XCloseDisplay(other);
  EXPECT_TRUE(shortcuts->register_shortcut("Alt+CommandOrControl+J", [](auto) {}).ok());
  shortcuts->unregister_all();
  EXPECT_FALSE(shortcuts->is_registered("Alt+Shift+J"));
}

// The test's own handler of kTestScheme: the probe, which writes down the URL it was given.
void install_test_url_handler() {
  const std::string applications = std::string(g_get_user_data_dir()) + "/applications";
  std::filesystem::create_directories(applications);
  std::ofstream(applications + "/kestro-test-handler.desktop")
      << "[Desktop Entry]\nType=Application\nName=Kestro test handler\n"
      << "Exec=" << autostart::desktop_exec({kProbe, "--record", scratch_file("kestro-opened")}) << " %u\n"
      << "MimeType=x-scheme-handler/" << kTestScheme << ";\nNoDisplay=true\n";
  std::filesystem::create_directories(g_get_user_config_dir());
  std::ofstream(std::string(g_get_user_config_dir()) + "/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/" << kTestScheme << "=kestro-test-handler.desktop\n";
}

}  // namespace
}  // namespace kestro::framework

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Before GIO reads the desktop's handlers for the first time.
  kestro::framework::install_test_url_handler();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display: run under tests/framework/run-with-display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
