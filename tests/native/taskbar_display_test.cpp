// The taskbar policy and the window icon on a real X display managed by openbox: the window state
// is read back with xprop, as any taskbar or pager would see it.
#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "native/kestro_native.h"

extern char** environ;

namespace {

// Far longer than any machine needs for the window manager to answer; reaching it fails the test.
constexpr auto kPatience = std::chrono::seconds(30);

void pump() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// Turns the main loop until `done` holds, or the patience runs out.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    pump();
    if (done()) return true;
    g_usleep(20'000);
  }
  return false;
}

// What xprop says of the window's _NET_WM_STATE.
std::string wm_state(GtkWidget* window) {
  const std::string id = std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(window)));
  int out[2];
  if (pipe(out) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const char* argv[] = {"xprop", "-id", id.c_str(), "_NET_WM_STATE", nullptr};
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "xprop", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while (spawned == 0 && (n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  if (spawned != 0) return "xprop did not start";
  int status = 0;
  waitpid(pid, &status, 0);
  return text;
}

bool skips_taskbar_and_pager(GtkWidget* window) {
  const std::string state = wm_state(window);
  return state.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
         state.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
}

bool listed(GtkWidget* window) {
  const std::string state = wm_state(window);
  return state.find("_NET_WM_STATE(ATOM)") != std::string::npos &&
         state.find("_NET_WM_STATE_SKIP_TASKBAR") == std::string::npos &&
         state.find("_NET_WM_STATE_SKIP_PAGER") == std::string::npos;
}

GtkWidget* shown_window(const char* title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 120);
  gtk_widget_show(window);
  return window;
}

// A one-colour square as PNG bytes.
std::vector<unsigned char> square_png(guint32 rgba) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr);
  std::vector<unsigned char> png(data, data + size);
  g_free(data);
  g_object_unref(pixbuf);
  return png;
}

// The colour of the icon the window shows (its own, else the default), as 0xRRGGBBAA.
guint32 icon_colour(GtkWidget* window) {
  GdkPixbuf* icon = gtk_window_get_icon(GTK_WINDOW(window));
  GList* defaults = nullptr;
  if (icon == nullptr) {
    defaults = gtk_window_get_default_icon_list();
    if (defaults == nullptr) return 0;
    icon = GDK_PIXBUF(defaults->data);
  }
  const guchar* p = gdk_pixbuf_read_pixels(icon);
  const guint32 colour = (guint32{p[0]} << 24) | (guint32{p[1]} << 16) | (guint32{p[2]} << 8) | p[3];
  g_list_free(defaults);
  return colour;
}

void set_prefer_dark(bool dark) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

class TaskbarOnX11 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  void TearDown() override {
    kestro_set_hidden_from_taskbar(false);
    for (GtkWidget* window : windows_) gtk_widget_destroy(window);
    pump();
  }

  GtkWidget* window(const char* title) {
    windows_.push_back(shown_window(title));
    return windows_.back();
  }

  std::vector<GtkWidget*> windows_;
};

TEST_F(TaskbarOnX11, StealthTakesEveryWindowOffTheTaskbarAndThePagerAndBack) {
  GtkWidget* before = window("before");
  ASSERT_TRUE(pump_until([&] { return listed(before); })) << wm_state(before);

  kestro_set_hidden_from_taskbar(true);
  GtkWidget* later = window("created while stealth is on");
  EXPECT_TRUE(pump_until([&] { return skips_taskbar_and_pager(before); })) << wm_state(before);
  EXPECT_TRUE(pump_until([&] { return skips_taskbar_and_pager(later); })) << wm_state(later);

  kestro_set_hidden_from_taskbar(false);
  GtkWidget* after = window("created after stealth");
  EXPECT_TRUE(pump_until([&] { return listed(before) && listed(later) && listed(after); }))
      << wm_state(before) << wm_state(later) << wm_state(after);
}

TEST_F(TaskbarOnX11, ThePolicyInForceIsNotAppliedAgain) {
  GtkWidget* main = window("main");
  kestro_set_hidden_from_taskbar(true);
  ASSERT_TRUE(pump_until([&] { return skips_taskbar_and_pager(main); })) << wm_state(main);
  // The window is listed again by someone else; asking for stealth once more leaves it alone.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(main), FALSE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(main), FALSE);
  kestro_set_hidden_from_taskbar(true);
  pump();
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(GTK_WINDOW(main)));
  EXPECT_FALSE(gtk_window_get_skip_pager_hint(GTK_WINDOW(main)));
}

TEST_F(TaskbarOnX11, TheIconFollowsTheThemeAndKeepsTheFirstImages) {
  constexpr guint32 kLight = 0xF0E0D0FF;
  constexpr guint32 kDark = 0x203040FF;
  const std::vector<unsigned char> light = square_png(kLight);
  const std::vector<unsigned char> dark = square_png(kDark);
  const unsigned char broken[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 'n', 'o', ' ', 'd', 'a', 't', 'a'};
  GtkWidget* main = window("main");
  set_prefer_dark(false);

  // An image that does not decode: nothing is kept and nothing is shown.
  EXPECT_FALSE(kestro_set_taskbar_icon(light.data(), light.size(), broken, sizeof broken));
  EXPECT_EQ(icon_colour(main), 0u);

  ASSERT_TRUE(kestro_set_taskbar_icon(light.data(), light.size(), dark.data(), dark.size()));
  EXPECT_EQ(icon_colour(main), kLight);
  GtkWidget* later = window("later");
  EXPECT_EQ(icon_colour(later), kLight);

  // The theme changes with no call: the icon follows.
  set_prefer_dark(true);
  EXPECT_TRUE(pump_until([&] { return icon_colour(main) == kDark && icon_colour(later) == kDark; }));

  // Later calls keep the first images, whatever they are given.
  const std::vector<unsigned char> other = square_png(0x00FF00FF);
  EXPECT_TRUE(kestro_set_taskbar_icon(other.data(), other.size(), other.data(), other.size()));
  EXPECT_EQ(icon_colour(main), kDark);
  set_prefer_dark(false);
  EXPECT_TRUE(pump_until([&] { return icon_colour(main) == kLight; }));
}

TEST_F(TaskbarOnX11, AfterAPolicyChangeTheIconIsAppliedOnceMoreOnTheNextTurn) {
  constexpr guint32 kLight = 0xF0E0D0FF;
  constexpr guint32 kOther = 0x00FF00FF;
  const std::vector<unsigned char> light = square_png(kLight);
  const std::vector<unsigned char> dark = square_png(0x203040FF);
  GdkPixbuf* other = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
  gdk_pixbuf_fill(other, kOther);
  GtkWidget* main = window("main");
  set_prefer_dark(false);

  // The policy changed since the icon was last applied: whatever resets the icon meanwhile, it is
  // applied again on the next turn of the loop.
  kestro_set_hidden_from_taskbar(true);
  kestro_set_hidden_from_taskbar(false);
  ASSERT_TRUE(kestro_set_taskbar_icon(light.data(), light.size(), dark.data(), dark.size()));
  gtk_window_set_icon(GTK_WINDOW(main), other);
  pump();
  EXPECT_EQ(icon_colour(main), kLight);

  // No policy change since: nothing more is applied.
  ASSERT_TRUE(kestro_set_taskbar_icon(light.data(), light.size(), dark.data(), dark.size()));
  gtk_window_set_icon(GTK_WINDOW(main), other);
  pump();
  EXPECT_EQ(icon_colour(main), kOther);
  g_object_unref(other);
}

TEST_F(TaskbarOnX11, TheScreenCanBeCapturedWhenTheDisplayOpens) {
  EXPECT_TRUE(kestro_screen_permission());
  EXPECT_EQ(kestro_request_screen_permission_status(), 1);
}

}  // namespace
