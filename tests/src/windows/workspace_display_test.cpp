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

#include "base/async/runtime.h"
#include "framework/app.h"
#include "framework/ipc/grants.h"
#include "src/settings/settings_document.h"
#include "src/shell/event_handlers.h"
#include "src/shell/shell.h"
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

TEST(WorkspaceDisplay, ShowsPlacedWithTheRoundedPanelKeepsAboveWhenPinnedAndHidesOnClose) {
  const auto home = std::filesystem::path(std::getenv("HOME"));
  const char* artifacts = std::getenv("KESTRO_WINDOWS_ARTIFACTS");
  async::Runtime runtime;
  auto shell = std::make_shared<app::Shell>(
      host::AppPaths{"app.kestro.display", home / "app.kestro.display", home / "cache"}, runtime);
  settings::SettingsState stored;
  stored.application.theme = "light";
  stored.workspace_layout.workspace_width = 700;
  stored.workspace_layout.workspace_height = 500;
  stored.workspace_layout.workspace_position_x = 200;
  stored.workspace_layout.workspace_position_y = 150;
  std::filesystem::create_directories(shell->paths().data_directory);
  ASSERT_TRUE(settings::settings_storage::write(shell->settings->file(), stored).ok());

  framework::AppConfig config;
  config.product_name = "Kestro";
  config.identifier = "app.kestro.display";
  config.authority = std::make_shared<framework::GrantTable>();
  framework::AppBuilder builder(config);
  builder.backend(framework::make_gtk_backend())
      .manage(shell)
      .manage(shell->settings)
      .invoke_handler(app::Shell::handler(shell))
      .on_window_event([](framework::Window& window, framework::WindowEvent& event) { app::on_window_event(window, event); });
  auto built = builder.build();
  ASSERT_TRUE(built.ok()) << built.error();
  std::shared_ptr<framework::App> application = *built;
  shell->attach(*application);
  app::attach_event_application(*application);
  runtime.set_main_executor(application->main_executor());

  framework::WindowConfig main;
  main.label = "main";
  main.title = "Kestro";
  main.visible = false;
  main.transparent = true;
  main.width = 1168;
  main.height = 660;
  auto created = application->create_window(main);
  ASSERT_TRUE(created.ok()) << created.error();
  std::shared_ptr<framework::Window> window = *created;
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

  shell->stop();
  application->exit(0);
  settle([] { return true; });
}

}  // namespace
}  // namespace kestro::windows
