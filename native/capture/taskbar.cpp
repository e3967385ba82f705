// The taskbar policy of stealth mode and the window icon on GTK.
//
// Stealth keeps every top-level window of the process off the taskbar and the pager (the
// skip-taskbar and skip-pager hints), windows created later included; turning it off lists them
// again. The window icon is the light or the dark image, chosen from the GTK theme preference and
// swapped whenever that preference changes.
//
// Everything here runs on the main thread, which for this process is its initial thread (the one
// that runs the GTK main loop): a call from another thread is a programming error that stops the
// program. Delayed steps are idle callbacks of the main loop; a generation counter, advanced by
// every real policy change, turns the delayed steps of an older change into no-ops.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "native/kestro_native.h"

namespace {

// The assertions' fixed texts (the same on every platform; see src/appearance/appearance.h).
constexpr char kHintsOffMainThread[] = "Activation policy must change on the main thread";
constexpr char kIconOffMainThread[] = "Dock icons must be updated on the main thread";

void assert_main_thread(const char* what) {
  if (syscall(SYS_gettid) == getpid()) return;
  std::fprintf(stderr, "kestro: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// Process-wide state, main thread only.
struct TaskbarState {
  bool stealth = false;
  // Advanced by every real policy change.
  unsigned long generation = 0;
  // The generation the icon was last applied under.
  unsigned long icon_generation = 0;
  // The icons, kept from the first successful restore.
  GdkPixbuf* light = nullptr;
  GdkPixbuf* dark = nullptr;
  bool watching_theme = false;
  bool watching_windows = false;
};

TaskbarState& state() {
  static auto* taskbar = new TaskbarState();
  return *taskbar;
}

// Our top-level windows: what the taskbar and the pager list (menus and tooltips are popups).
bool is_listed_window(GtkWidget* widget) {
  return GTK_IS_WINDOW(widget) && gtk_window_get_window_type(GTK_WINDOW(widget)) == GTK_WINDOW_TOPLEVEL;
}

void apply_hints(GtkWindow* window, bool skip) {
  gtk_window_set_skip_taskbar_hint(window, skip);
  gtk_window_set_skip_pager_hint(window, skip);
}

// Every window realized while stealth is on leaves the taskbar and the pager before it is shown.
gboolean on_window_realized(GSignalInvocationHint*, guint, const GValue* values, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&values[0]));
  if (state().stealth && GTK_IS_WIDGET(object) && is_listed_window(GTK_WIDGET(object))) {
    apply_hints(GTK_WINDOW(object), true);
  }
  return TRUE;  // stay installed
}

void watch_new_windows() {
  TaskbarState& taskbar = state();
  if (taskbar.watching_windows) return;
  taskbar.watching_windows = true;
  // The class must exist before its signal can be looked up.
  g_type_class_unref(g_type_class_ref(GTK_TYPE_WINDOW));
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, &on_window_realized, nullptr, nullptr);
}

bool toolkit_ready() { return gdk_display_get_default() != nullptr; }

// The GTK theme preference: the application's dark-variant request, or a theme whose name says
// it is dark.
bool prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
  std::string lower(name ? name : "");
  g_free(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return prefer_dark || lower.find("dark") != std::string::npos;
}

void apply_icon() {
  TaskbarState& taskbar = state();
  if (taskbar.light == nullptr || !toolkit_ready()) return;
  GdkPixbuf* icon = prefers_dark() ? taskbar.dark : taskbar.light;
  // The default covers the windows created later; the ones that exist are given it directly.
  gtk_window_set_default_icon(icon);
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (is_listed_window(GTK_WIDGET(item->data))) gtk_window_set_icon(GTK_WINDOW(item->data), icon);
  }
  g_list_free(windows);
}

void on_theme_setting(GObject*, GParamSpec*, gpointer) { apply_icon(); }

void watch_theme() {
  TaskbarState& taskbar = state();
  GtkSettings* settings = gtk_settings_get_default();
  if (taskbar.watching_theme || settings == nullptr) return;
  taskbar.watching_theme = true;
  g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&on_theme_setting), nullptr);
  g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&on_theme_setting), nullptr);
}

GdkPixbuf* decode_png(const unsigned char* png, size_t length) {
  if (png == nullptr || length == 0) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, png, length, nullptr);
  const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* image = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (image != nullptr) g_object_ref(image);
  g_object_unref(loader);
  return image;
}

// The window that had the focus before a policy change, given it back on the next turn of the
// loop unless a newer change came first.
struct Refocus {
  unsigned long token;
  GtkWindow* window;  // a reference of our own
};

gboolean refocus(gpointer data) {
  auto* step = static_cast<Refocus*>(data);
  if (step->token == state().generation && gtk_widget_get_visible(GTK_WIDGET(step->window)) &&
      !gtk_window_is_active(step->window)) {
    gtk_window_present(step->window);
  }
  g_object_unref(step->window);
  delete step;
  return G_SOURCE_REMOVE;
}

gboolean reapply_icon(gpointer) {
  apply_icon();
  return G_SOURCE_REMOVE;
}

}  // namespace

extern "C" void kestro_set_hidden_from_taskbar(bool hidden) {
  assert_main_thread(kHintsOffMainThread);
  TaskbarState& taskbar = state();
  if (taskbar.stealth == hidden) return;
  taskbar.stealth = hidden;
  const unsigned long token = ++taskbar.generation;
  if (!toolkit_ready()) return;
  watch_new_windows();

  GtkWindow* active = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    if (!is_listed_window(GTK_WIDGET(item->data))) continue;
    GtkWindow* window = GTK_WINDOW(item->data);
    if (gtk_window_is_active(window)) active = window;
    apply_hints(window, hidden);
  }
  g_list_free(windows);

  if (active != nullptr) {
    g_idle_add(&refocus, new Refocus{token, GTK_WINDOW(g_object_ref(active))});
  }
}

extern "C" bool kestro_set_taskbar_icon(const unsigned char* light_png, size_t light_len,
                                        const unsigned char* dark_png, size_t dark_len) {
  assert_main_thread(kIconOffMainThread);
  TaskbarState& taskbar = state();
  if (taskbar.light == nullptr) {
    GdkPixbuf* light = decode_png(light_png, light_len);
    GdkPixbuf* dark = decode_png(dark_png, dark_len);
    if (light == nullptr || dark == nullptr) {
      // Nothing is kept: a later call tries again.
      if (light != nullptr) g_object_unref(light);
      if (dark != nullptr) g_object_unref(dark);
      return false;
    }
    taskbar.light = light;
    taskbar.dark = dark;
  }
  watch_theme();
  apply_icon();
  // A policy change since the last time may still be settling on the desktop: apply once more on
  // the next turn of the loop.
  if (taskbar.icon_generation != taskbar.generation) {
    taskbar.icon_generation = taskbar.generation;
    g_idle_add(&reapply_icon, nullptr);
  }
  return true;
}
