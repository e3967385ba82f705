// The workspace window on a real X server with a window manager (openbox): it shows with its
// saved position and the rounded panel, keeps above other windows while pinned, and hides when
// closed. One run checks all of it; a screenshot of the screen is saved in the folder named by
// KESTRO_WINDOWS_ARTIFACTS.
#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/async/runtime.h"
#include "framework/app.h"
#include "framework/ipc/grants.h"
#include "src/settings/settings_document.h"
#include "src/shell/event_handlers.h"
#include "src/shell/shell.h"
#include "src/windows/auxiliary_windows.h"
#include "src/windows/workspace_window.h"
#include "tests/support/eventually.h"

// Declared here: <gdk/gdkx.h> brings Xlib's macros, which rename our own names.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace kestro::windows {
namespace {


// Runs the main loop until `done` holds (the window manager and the X server answer in their
// own time).
bool settle(const std::function<bool()>& done) {
  return test_support::eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return done();
  });
}

// What a command of the X tools prints.
std::string run(const std::string& command) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return out;
  std::array<char, 512> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

struct Pixel {
  int r = 0, g = 0, b = 0;
};

Pixel pixel_at(GdkPixbuf* shot, int x, int y) {
  const guchar* p = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) + x * gdk_pixbuf_get_n_channels(shot);
  return {p[0], p[1], p[2]};
}

// The program's windows on this display: the shell and the application object built as start-up
// builds them, with a settings.json of `stored`, and the workspace window created hidden.
struct Program {
  explicit Program(const settings::SettingsState& stored) {
    const auto home = std::filesystem::path(std::getenv("HOME"));
    shell = std::make_shared<app::Shell>(host::AppPaths{"app.kestro.display", home / "app.kestro.display", home / "cache"},
                                         runtime);
    std::filesystem::create_directories(shell->paths().data_directory);
    EXPECT_TRUE(settings::settings_storage::write(shell->settings->file(), stored).ok());

    framework::AppConfig config;
    config.product_name = "Kestro";
    config.identifier = "app.kestro.display";
    config.authority = std::make_shared<framework::GrantTable>();
    framework::AppBuilder builder(config);
    builder.backend(framework::make_gtk_backend())
        .manage(shell)
        .manage(shell->settings)
        .invoke_handler(app::Shell::handler(shell))
        .on_window_event(app::window_event_handler(*shell));
    auto built = builder.build();
    EXPECT_TRUE(built.ok()) << built.error();
    if (!built.ok()) return;
    application = *built;
    shell->attach(*application);
    runtime.set_main_executor(application->main_executor());

    framework::WindowConfig main;
    main.label = "main";
    main.title = "Kestro";
    main.visible = false;
    main.transparent = true;
    main.width = 1168;
    main.height = 660;
    auto created = application->create_window(main);
    EXPECT_TRUE(created.ok()) << created.error();
    if (created.ok()) window = *created;
  }
  ~Program() {
    if (shell) shell->stop();
    if (application) application->exit(0);
    settle([] { return true; });
  }

  async::Runtime runtime;
  std::shared_ptr<app::Shell> shell;
  std::shared_ptr<framework::App> application;
  std::shared_ptr<framework::Window> window;
};

TEST(WorkspaceDisplay, ShowsPlacedWithTheRoundedPanelKeepsAboveWhenPinnedAndHidesOnClose) {
  const char* artifacts = std::getenv("KESTRO_WINDOWS_ARTIFACTS");
  settings::SettingsState stored;
  stored.application.theme = "light";
  stored.workspace_layout.workspace_width = 700;
  stored.workspace_layout.workspace_height = 500;
  stored.workspace_layout.workspace_position_x = 200;
  stored.workspace_layout.workspace_position_y = 150;
  Program program(stored);
  ASSERT_NE(program.window, nullptr);
  const std::shared_ptr<app::Shell>& shell = program.shell;
  std::shared_ptr<framework::Window> window = program.window;
  const WindowsContext context = shell->windows();

  // As at launch: the profile from settings.json, then the page's first render.
  settings::WorkspaceProfile profile{false, false, 200.0, 150.0, 700, 500};
  ASSERT_TRUE(apply_workspace_window_profile(context, *window, profile).ok());
  ASSERT_TRUE(present_workspace_window(context, "main").ok());
  auto* gtk_window = static_cast<GtkWidget*>(window->native_window());
  ASSERT_TRUE(settle([&] { return gtk_widget_get_mapped(gtk_window) != FALSE; }));
  const std::string id = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(gtk_window)));
  ASSERT_TRUE(settle([&] { return run("xwininfo -id " + id).find("IsViewable") != std::string::npos; }));

  // The saved position and size, the title bar included. GTK keeps a margin for resizing around a
  // window with a client-side title bar: the X window is that much larger, and starts that much
  // before.
  ASSERT_TRUE(settle([&] { return window->outer_position().ok() && *window->outer_position() == framework::PhysicalPosition{200, 150}; }));
  EXPECT_EQ(*window->inner_size(), (framework::PhysicalSize{700, 500}));
  std::string where;
  EXPECT_TRUE(settle([&] {
    where = run("xdotool getwindowgeometry " + id);
    int x = 0, y = 0, width = 0, height = 0;
    const auto position = where.find("Position: ");
    const auto geometry = where.find("Geometry: ");
    if (position == std::string::npos || geometry == std::string::npos) return false;
    if (std::sscanf(where.c_str() + position, "Position: %d,%d", &x, &y) != 2) return false;
    if (std::sscanf(where.c_str() + geometry, "Geometry: %dx%d", &width, &height) != 2) return false;
    const int margin = (width - 700) / 2;
    return margin >= 0 && x == 200 - margin && y == 150 - margin && height == 500 + 2 * margin;
  })) << where;

  // The rounded panel: white inside, and the corner outside the rounded edge is not.
  GdkPixbuf* shot = nullptr;
  ASSERT_TRUE(settle([&] {
    if (shot) g_object_unref(shot);
    GdkWindow* root = gdk_get_default_root_window();
    shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    const Pixel inside = pixel_at(shot, 200 + 350, 150 + 250);
    return inside.r == 255 && inside.g == 255 && inside.b == 255;
  }));
  if (artifacts) {
    std::filesystem::create_directories(artifacts);
    const std::string path = std::string(artifacts) + "/workspace-panel.png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
  }
  const Pixel corner = pixel_at(shot, 200, 150);
  EXPECT_FALSE(corner.r == 255 && corner.g == 255 && corner.b == 255);
  g_object_unref(shot);

  // Pinned: the window manager keeps it above.
  auto pinned = toggle_workspace_pin_now(context);
  ASSERT_TRUE(pinned.ok()) << pinned.error();
  EXPECT_TRUE(*pinned);
  std::string state;
  EXPECT_TRUE(settle([&] {
    state = run("xprop -id " + id + " _NET_WM_STATE");
    return state.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  })) << state;

  // Closing hides the workspace instead of destroying it.
  gtk_window_close(GTK_WINDOW(gtk_window));
  EXPECT_TRUE(settle([&] { return run("xwininfo -id " + id).find("IsUnMapped") != std::string::npos; }));
  EXPECT_FALSE(window->destroyed());
  EXPECT_FALSE(*window->is_visible());
}

std::string xid_of(framework::Window& window) {
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(static_cast<GtkWidget*>(window.native_window()))));
}

// What xprop prints for the property `name` of window `id`.
std::string property(const std::string& id, const std::string& name) { return run("xprop -id " + id + " " + name); }

// The accessible names of the buttons in a window's own title bar, in order.
std::vector<std::string> window_buttons(framework::Window& window) {
  std::vector<std::string> names;
  std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
    if (GTK_IS_BUTTON(widget) && gtk_widget_get_visible(widget)) {
      names.emplace_back(atk_object_get_name(gtk_widget_get_accessible(widget)));
    }
    if (GTK_IS_CONTAINER(widget)) {
      GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
      for (GList* child = children; child; child = child->next) walk(static_cast<GtkWidget*>(child->data));
      g_list_free(children);
    }
  };
  walk(static_cast<GtkWidget*>(window.native_window()));
  return names;
}

framework::PhysicalPosition where(framework::Window& window) {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window.native_window()), &x, &y);
  return {x, y};
}

// Settings and About under openbox: one title bar, the page's, with only the buttons each allows,
// and no frame of the window manager's; the workspace and Settings are titled as the program is
// named; Settings is the workspace's transient window from the start and moves with it; neither
// stays maximized, and About does not stay minimized.
TEST(AuxiliaryDisplay, OneTitleBarTheirOwnButtonsAndSettingsTravelsWithTheWorkspace) {
  settings::SettingsState stored;
  stored.application.theme = "light";
  Program program(stored);
  ASSERT_NE(program.window, nullptr);
  const WindowsContext context = program.shell->windows();
  settings::WorkspaceProfile profile{false, false, 120.0, 100.0, 900, 600};
  ASSERT_TRUE(apply_workspace_window_profile(context, *program.window, profile).ok());
  ASSERT_TRUE(present_workspace_window(context, "main").ok());
  framework::Window& workspace = *program.window;
  ASSERT_TRUE(settle([&] { return gtk_widget_get_mapped(static_cast<GtkWidget*>(workspace.native_window())) != FALSE; }));

  ASSERT_TRUE(open_settings_window_at(context, false).ok());
  ASSERT_TRUE(present_auxiliary_window(context, "settings").ok());
  auto settings = program.application->get_window("settings");
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(settle([&] { return gtk_widget_get_mapped(static_cast<GtkWidget*>(settings->native_window())) != FALSE; }));
  ASSERT_TRUE(open_about_window_inner(context).ok());
  ASSERT_TRUE(present_auxiliary_window(context, "about").ok());
  auto about = program.application->get_window("about");
  ASSERT_NE(about, nullptr);
  ASSERT_TRUE(settle([&] { return gtk_widget_get_mapped(static_cast<GtkWidget*>(about->native_window())) != FALSE; }));

  const std::string main_id = xid_of(workspace);
  const std::string settings_id = xid_of(*settings);
  const std::string about_id = xid_of(*about);
  struct Case {
    std::string id;
    std::string title;
  };
  const Case cases[] = {
      {main_id, "\"Kestro\""},
      {settings_id, "\"Kestro Settings\""},
      {about_id, "\"About Kestro\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_NE(property(c.id, "_NET_WM_NAME").find("= " + c.title), std::string::npos) << property(c.id, "_NET_WM_NAME");
    EXPECT_NE(property(c.id, "WM_CLASS").find(", \"Kestro\""), std::string::npos) << property(c.id, "WM_CLASS");
    // Undecorated: openbox draws no title bar or border around it.
    std::string extents;
    EXPECT_TRUE(settle([&] {
      extents = property(c.id, "_NET_FRAME_EXTENTS");
      return extents.find("= 0, 0, 0, 0") != std::string::npos;
    })) << extents;
  }
  EXPECT_EQ(window_buttons(*settings), (std::vector<std::string>{"Minimize", "Close"}));
  EXPECT_EQ(window_buttons(*about), (std::vector<std::string>{"Close"}));
  char main_hex[32];
  std::snprintf(main_hex, sizeof main_hex, "0x%lx", std::stoul(main_id));
  EXPECT_NE(property(settings_id, "WM_TRANSIENT_FOR").find(std::string("window id # ") + main_hex), std::string::npos)
      << property(settings_id, "WM_TRANSIENT_FOR");

  // Settings moves with the workspace.
  const framework::PhysicalPosition before = where(*settings);
  const framework::PhysicalPosition main_before = where(workspace);
  gtk_window_move(GTK_WINDOW(workspace.native_window()), main_before.x + 40, main_before.y + 30);
  EXPECT_TRUE(settle([&] {
    return where(*settings) == framework::PhysicalPosition{before.x + 40, before.y + 30};
  })) << where(*settings).x << "," << where(*settings).y << " from " << before.x << "," << before.y;

  // Minimized with the workspace, and back with it.
  gtk_window_iconify(GTK_WINDOW(workspace.native_window()));
  EXPECT_TRUE(settle([&] { return run("xwininfo -id " + settings_id).find("IsUnMapped") != std::string::npos; }));
  gtk_window_deiconify(GTK_WINDOW(workspace.native_window()));
  EXPECT_TRUE(settle([&] { return run("xwininfo -id " + settings_id).find("IsViewable") != std::string::npos; }));

  // Maximized or minimized against what they allow (the window manager does as it is asked), they
  // are put back.
  struct States {
    GdkWindowState seen = GdkWindowState(0);
    GdkWindowState now = GdkWindowState(0);
  };
  States settings_states, about_states;
  for (auto [window, states] : {std::pair{settings.get(), &settings_states}, std::pair{about.get(), &about_states}}) {
    g_signal_connect(window->native_window(), "window-state-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, States* states) {
                       states->seen = GdkWindowState(states->seen | event->new_window_state);
                       states->now = event->new_window_state;
                       return FALSE;
                     }),
                     states);
  }
  gtk_window_maximize(GTK_WINDOW(settings->native_window()));
  gtk_window_iconify(GTK_WINDOW(about->native_window()));
  EXPECT_TRUE(settle([&] {
    return (settings_states.seen & GDK_WINDOW_STATE_MAXIMIZED) && !(settings_states.now & GDK_WINDOW_STATE_MAXIMIZED);
  }));
  EXPECT_TRUE(settle([&] {
    return (about_states.seen & GDK_WINDOW_STATE_ICONIFIED) && !(about_states.now & GDK_WINDOW_STATE_ICONIFIED);
  }));
  g_signal_handlers_disconnect_by_data(settings->native_window(), &settings_states);
  g_signal_handlers_disconnect_by_data(about->native_window(), &about_states);
}

// Whether the workspace can be seen, as the toggle shortcut and the tray's Show/Hide ask it: covered
// by another program's window it cannot, and the toggle brings it forward instead of hiding it;
// uncovered, the toggle hides it. Run by ctest with openbox (windows.display), with openbox under a
// compositing manager, which reports every window unobscured (windows.display.compositor, with
// KESTRO_COMPOSITOR=1), and without a window manager (windows.display.no_window_manager).
TEST(Exposure, ACoveredWorkspaceIsBroughtForwardByTheToggleAndAnUncoveredOneHidden) {
  Program program(settings::SettingsState{});
  ASSERT_NE(program.window, nullptr);
  if (const char* composited = std::getenv("KESTRO_COMPOSITOR"); composited && std::string(composited) == "1") {
    ASSERT_TRUE(settle([] { return gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; }))
        << "the compositing manager runs";
  }
  const WindowsContext context = program.shell->windows();
  settings::WorkspaceProfile profile{false, false, 100.0, 100.0, 700, 500};
  ASSERT_TRUE(apply_workspace_window_profile(context, *program.window, profile).ok());
  ASSERT_TRUE(present_workspace_window(context, "main").ok());
  ASSERT_TRUE(settle([&] { return main_window_is_exposed(context.desktop()); }));

  // Another program's window over the whole workspace.
  std::unique_ptr<FILE, int (*)(FILE*)> cover(
      popen("exec xmessage -geometry 1000x800+0+0 -title cover 'a window over the workspace'", "r"), pclose);
  ASSERT_TRUE(cover);
  ASSERT_TRUE(settle([] { return !run("xdotool search --onlyvisible --name '^cover$'").empty(); }));
  EXPECT_TRUE(settle([&] { return !main_window_is_exposed(context.desktop()); }));

  ASSERT_TRUE(toggle_workspace_window(context).ok());
  EXPECT_TRUE(settle([&] { return main_window_is_exposed(context.desktop()); })) << "brought forward";
  EXPECT_TRUE(*program.window->is_visible());

  ASSERT_TRUE(toggle_workspace_window(context).ok());
  EXPECT_FALSE(*program.window->is_visible());
  run("xdotool search --name '^cover$' windowkill");
}

}  // namespace
}  // namespace kestro::windows
